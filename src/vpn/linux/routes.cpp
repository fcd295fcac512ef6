/*
 * Reads and changes IPv4 routes through RouteSocket, taking addresses as text. Adding and deleting
 * share one helper that parses both addresses and opens a socket for that single call, so no state
 * is kept between calls. Choosing the default gateway is split into reading the main table and a
 * pure selection over a list, which can run without a socket. The batch functions pass the
 * single-route functions on as callbacks to the shared route set code.
 */
#include "vpn/linux/routes.h"

#include <string>

#include "vpn/linux/addr.h"
#include "vpn/netaddr.h"
#include "vpn/route_set.h"

namespace nuo::vpn::linuxsys {
namespace {

// Runs op(socket, destination, next hop) once both ends read as IPv4 addresses.
Error withRouteEnds(std::string_view destination, std::string_view nextHop, auto&& op) {
    // Both addresses are checked before a socket is opened, so malformed text is reported without
    // reaching the kernel.
    auto dst = parseIPv4(destination);
    if (!dst) return Error("invalid IPv4 destination: " + std::string(destination));
    auto hop = parseIPv4(nextHop);
    if (!hop) return Error("invalid IPv4 next hop: " + std::string(nextHop));
    auto sock = RouteSocket::open();
    if (!sock) return sock.error();
    return op(*sock, *dst, *hop);
}

}  // namespace

// The gateway with the lowest metric among the default routes; an empty table and a table without
// a usable default give different errors.
Result<GatewayInfo> pickDefaultGateway(const std::vector<RouteInfo>& routes, uint32_t skipIfIndex) {
    if (routes.empty()) return fail("no routes in routing table");
    const RouteInfo* best = nullptr;
    uint32_t bestMetric = 0xFFFFFFFF;
    for (const RouteInfo& r : routes) {
        // A default route without a next hop is passed over, as there is no gateway address to
        // return. A skipIfIndex of 0 excludes no interface.
        bool isDefault = r.prefixLen == 0 && r.dst.s_addr == 0 && r.gateway && r.gateway->s_addr != 0 &&
                         (skipIfIndex == 0 || static_cast<uint32_t>(r.ifIndex) != skipIfIndex);
        // Strictly lower, so the earlier route wins a tie: metrics 100, 50, 50 pick the second.
        if (isDefault && r.metric < bestMetric) {
            best = &r;
            bestMetric = r.metric;
        }
    }
    if (best == nullptr) return fail("no default route found");
    // The gateway can be dereferenced here because only routes that have one become best.
    return GatewayInfo{formatIPv4(*best->gateway), static_cast<uint32_t>(best->ifIndex)};
}

Result<GatewayInfo> getGatewayInfoNative(uint32_t skipIfIndex) {
    auto sock = RouteSocket::open();
    if (!sock) return fail(sock.error());
    auto routes = sock->mainRoutes();
    if (!routes) return fail(routes.error());
    return pickDefaultGateway(*routes, skipIfIndex);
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
    // The first failure text a caller sees may come from address parsing, from opening the socket
    // or from the route change itself.
    return setupRouteSet(nativeAddRoute, serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
}

void removeRoutes(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex, uint32_t tunIfIndex,
                  std::string_view tunGateway) {
    // Returns nothing, so a caller cannot learn from it whether a route was really deleted.
    removeRouteSet(nativeDeleteRoute, serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
}

}  // namespace nuo::vpn::linuxsys
