#include "vpn/linux/routes.h"

#include <string>

#include "vpn/linux/addr.h"
#include "vpn/netaddr.h"

namespace nuo::vpn::linuxsys {
namespace {

struct RoutePlan {
    std::string_view destination;  // empty: the server address
    uint8_t prefixLength;
    uint32_t metric;
};

constexpr RoutePlan kBypassRoutes[] = {
    {"", 32, 5},
    {"10.0.0.0", 8, 15},
    {"172.16.0.0", 12, 15},
    {"192.168.0.0", 16, 15},
};

// Runs op(socket, destination, next hop) once both ends read as IPv4 addresses.
Error withRouteEnds(std::string_view destination, std::string_view nextHop, auto&& op) {
    auto dst = parseIPv4(destination);
    if (!dst) return Error("invalid IPv4 destination: " + std::string(destination));
    auto hop = parseIPv4(nextHop);
    if (!hop) return Error("invalid IPv4 next hop: " + std::string(nextHop));
    auto sock = RouteSocket::open();
    if (!sock) return sock.error();
    return op(*sock, *dst, *hop);
}

}  // namespace

Result<GatewayInfo> pickDefaultGateway(const std::vector<RouteInfo>& routes) {
    if (routes.empty()) return fail("no routes in routing table");
    const RouteInfo* best = nullptr;
    uint32_t bestMetric = 0xFFFFFFFF;
    for (const RouteInfo& r : routes) {
        bool isDefault = r.prefixLen == 0 && r.dst.s_addr == 0 && r.gateway && r.gateway->s_addr != 0;
        if (isDefault && r.metric < bestMetric) {
            best = &r;
            bestMetric = r.metric;
        }
    }
    if (best == nullptr) return fail("no default route found");
    return GatewayInfo{formatIPv4(*best->gateway), static_cast<uint32_t>(best->ifIndex)};
}

Result<GatewayInfo> getGatewayInfoNative() {
    auto sock = RouteSocket::open();
    if (!sock) return fail(sock.error());
    auto routes = sock->mainRoutes();
    if (!routes) return fail(routes.error());
    return pickDefaultGateway(*routes);
}

Error nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                     uint32_t ifIndex, uint32_t metric) {
    return withRouteEnds(destination, nextHop, [&](RouteSocket& s, in_addr dst, in_addr hop) {
        return s.addRoute(dst, prefixLength, hop, static_cast<int>(ifIndex), metric);
    });
}

Error nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                        uint32_t ifIndex) {
    return withRouteEnds(destination, nextHop, [&](RouteSocket& s, in_addr dst, in_addr hop) {
        return s.deleteRoute(dst, prefixLength, hop, static_cast<int>(ifIndex));
    });
}

Error setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                       uint32_t tunIfIndex, std::string_view tunGateway) {
    if (!isIPAddress(serverIP) || !isIPAddress(gateway) || !isIPAddress(tunGateway)) {
        return Error("invalid IPs: server=" + std::string(serverIP) + " gw=" + std::string(gateway) +
                     " tunGW=" + std::string(tunGateway));
    }
    for (const RoutePlan& r : kBypassRoutes) {
        std::string_view dst = r.destination.empty() ? serverIP : r.destination;
        (void)nativeAddRoute(dst, r.prefixLength, gateway, gatewayIfIndex, r.metric);
    }
    if (Error e = nativeAddRoute("0.0.0.0", 1, tunGateway, tunIfIndex, 3)) return wrap("critical route 0.0.0.0/1: ", e);
    if (Error e = nativeAddRoute("128.0.0.0", 1, tunGateway, tunIfIndex, 3)) {
        return wrap("critical route 128.0.0.0/1: ", e);
    }
    return {};
}

void removeRoutes(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex, uint32_t tunIfIndex,
                  std::string_view tunGateway) {
    if (isIPAddress(tunGateway)) {
        (void)nativeDeleteRoute("0.0.0.0", 1, tunGateway, tunIfIndex);
        (void)nativeDeleteRoute("128.0.0.0", 1, tunGateway, tunIfIndex);
    }
    bool gatewayOk = isIPAddress(gateway);
    if (isIPAddress(serverIP) && gatewayOk) (void)nativeDeleteRoute(serverIP, 32, gateway, gatewayIfIndex);
    if (gatewayOk) {
        for (const RoutePlan& r : kBypassRoutes) {
            if (!r.destination.empty()) (void)nativeDeleteRoute(r.destination, r.prefixLength, gateway, gatewayIfIndex);
        }
    }
}

}  // namespace nuo::vpn::linuxsys
