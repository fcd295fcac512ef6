/*
 * Turns one fixed table of bypass destinations into calls of the add and delete functions the
 * caller hands in; routes are touched through those alone. Setup adds the bypass routes first and
 * the two tunnel halves last, while removal takes the halves away first. Moving and restoring walk
 * the same table, so a row added there reaches all of these operations. Nothing is remembered
 * between calls: removal deletes with exactly the addresses and interface indexes it is given, so
 * they have to match those used for adding.
 */
#include "vpn/route_set.h"

#include <string>

#include "vpn/netaddr.h"

namespace nuo::vpn {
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

}  // namespace

Error setupRouteSet(const AddRouteFn& add, std::string_view serverIP, std::string_view gateway,
                    uint32_t gatewayIfIndex, uint32_t tunIfIndex, std::string_view tunGateway) {
    if (!isIPAddress(serverIP) || !isIPAddress(gateway) || !isIPAddress(tunGateway)) {
        return Error("invalid IPs: server=" + std::string(serverIP) + " gw=" + std::string(gateway) +
                     " tunGW=" + std::string(tunGateway));
    }
    // These go in before the halves because a /32 wins over a /1 by prefix length: without the
    // server's own route, packets to the server would match a half and enter the tunnel they are
    // meant to carry.
    for (const RoutePlan& r : kBypassRoutes) {
        std::string_view dst = r.destination.empty() ? serverIP : r.destination;
        (void)add(dst, r.prefixLength, gateway, gatewayIfIndex, r.metric);
    }
    if (Error e = add("0.0.0.0", 1, tunGateway, tunIfIndex, 3)) return wrap("critical route 0.0.0.0/1: ", e);
    if (Error e = add("128.0.0.0", 1, tunGateway, tunIfIndex, 3)) return wrap("critical route 128.0.0.0/1: ", e);
    return {};
}

void removeRouteSet(const DeleteRouteFn& del, std::string_view serverIP, std::string_view gateway,
                    uint32_t gatewayIfIndex, uint32_t tunIfIndex, std::string_view tunGateway) {
    if (isIPAddress(tunGateway)) {
        (void)del("0.0.0.0", 1, tunGateway, tunIfIndex);
        (void)del("128.0.0.0", 1, tunGateway, tunIfIndex);
    }
    removeBypassRoutes(del, serverIP, gateway, gatewayIfIndex);
}

void removeBypassRoutes(const DeleteRouteFn& del, std::string_view serverIP, std::string_view gateway,
                        uint32_t gatewayIfIndex) {
    if (!isIPAddress(gateway)) return;
    for (const RoutePlan& r : kBypassRoutes) {
        // An unparsable server address skips just this row; the private ranges are still deleted.
        if (r.destination.empty() && !isIPAddress(serverIP)) continue;
        std::string_view dst = r.destination.empty() ? serverIP : r.destination;
        (void)del(dst, r.prefixLength, gateway, gatewayIfIndex);
    }
}

void restoreBypassRoutes(const AddRouteFn& add, std::string_view serverIP, std::string_view gateway,
                         uint32_t gatewayIfIndex) {
    for (const RoutePlan& r : kBypassRoutes) {
        std::string_view dst = r.destination.empty() ? serverIP : r.destination;
        (void)add(dst, r.prefixLength, gateway, gatewayIfIndex, r.metric);
    }
}

Error moveBypassRoutes(const AddRouteFn& add, const DeleteRouteFn& del, std::string_view serverIP,
                       std::string_view fromGateway, uint32_t fromIfIndex, std::string_view toGateway,
                       uint32_t toIfIndex) {
    for (const RoutePlan& r : kBypassRoutes) {
        const bool server = r.destination.empty();
        std::string_view dst = server ? serverIP : r.destination;
        Error e = add(dst, r.prefixLength, toGateway, toIfIndex, r.metric);
        // The server row stands first in the table, so this return comes before any deletion and
        // before any private range is touched. Keep it first.
        if (e && server) return e;
        // A private range whose new route failed still leaves the old gateway: the clean-up
        // knows only the new one.
        if (isIPAddress(fromGateway)) (void)del(dst, r.prefixLength, fromGateway, fromIfIndex);
    }
    return {};
}

}  // namespace nuo::vpn
