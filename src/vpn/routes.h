#pragma once
// The IPv4 routing table as the tunnel uses it: the physical gateway, the tunnel's routes and
// the routes that bypass it, and a watch over changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vpn/types.h"

namespace nuo::vpn {

// A watch over the routing table (see RouteWatcher). Destroying it stops the watch and waits
// for a call of its callback that is running.
class RouteWatch {
public:
    virtual ~RouteWatch() = default;
};

class RouteWatcher {
public:
    virtual ~RouteWatcher() = default;
    // Calls `changed` on a thread of its own, one call at a time, after the IPv4 routes or the
    // links changed (now and then also without a change). The callback must not destroy the
    // watch. A system that cannot watch answers an error, as the default does.
    virtual Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::function<void()> changed);
};

class Routes {
public:
    virtual ~Routes() = default;

    // The IPv4 default route with the lowest metric (first one on ties, next hop not 0.0.0.0).
    // Errors: "no routes in routing table", "no default route found", or the system's.
    virtual Result<GatewayInfo> getGatewayInfoNative() = 0;
    // The physical default gateway: as getGatewayInfoNative, but a route on the interface
    // `tunIfIndex` never counts, so the tunnel's own 0.0.0.0/0 is never taken for it.
    // The default answers an error.
    virtual Result<GatewayInfo> getPhysicalGateway(uint32_t tunIfIndex);

    // Route addition: an existing route counts as success ("invalid IPv4 destination: <text>",
    // "invalid IPv4 next hop: <text>", or the system's error). The default answers an error.
    virtual Error nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                 uint32_t ifIndex, uint32_t metric);
    // Route deletion: an absent route counts as success. ifIndex 0 means "any interface".
    virtual Error nativeDeleteRoute(std::string_view destination, uint8_t prefixLength,
                                    std::string_view nextHop, uint32_t ifIndex) = 0;

    // Adds server/32, 10/8, 172.16/12, 192.168/16 through the gateway (best effort, metrics 5, 15,
    // 15, 15), then 0.0.0.0/1 and 128.0.0.0/1 through tunGateway on the TUN (metric 3, critical:
    // "critical route 0.0.0.0/1: <cause>", "critical route 128.0.0.0/1: <cause>"). Addresses must parse:
    // "invalid IPs: server=<server> gw=<gateway> tunGW=<tunnel gateway>". Routes added before a failure stay.
    virtual Error setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                   uint32_t tunIfIndex, std::string_view tunGateway) = 0;
    // Deletes what setupRoutesBatch adds (each address parsed on its own, empty texts skip their
    // routes, every result ignored).
    virtual void removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                   uint32_t tunIfIndex, std::string_view tunGateway) = 0;

    // Moves the server/32 and the private ranges from one gateway to the other through
    // nativeAddRoute and nativeDeleteRoute, each new route before its old one. Error only when the
    // server route cannot be added; then nothing has changed.
    Error moveBypassRoutes(std::string_view serverIP, const GatewayInfo& from, const GatewayInfo& to);
    // Adds the server/32 and the private ranges through the gateway where they are missing (a
    // link that went down took them with it); best effort.
    void restoreBypassRoutes(std::string_view serverIP, const GatewayInfo& gateway);
    // Deletes the server/32 and the private ranges through the gateway; best effort.
    void removeBypassRoutes(std::string_view serverIP, const GatewayInfo& gateway);

    // The IPv4 routing table, one route a line, for diagnostics. Read only; the default answers
    // that the system offers no such view.
    virtual Result<std::string> describeRoutes();
};

}  // namespace nuo::vpn
