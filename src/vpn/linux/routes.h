#pragma once
// The IPv4 routing table: default gateway lookup, single routes and the tunnel's route set.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vpn/linux/netlink.h"
#include "vpn/types.h"

namespace nuo::vpn::linuxsys {

// Of the main table's routes (kernel order): the default route with the lowest metric, first on
// ties, next hop not 0.0.0.0, and not on the interface `skipIfIndex` (0 skips none).
// Errors: "no routes in routing table", "no default route found".
Result<GatewayInfo> pickDefaultGateway(const std::vector<RouteInfo>& routes, uint32_t skipIfIndex = 0);
Result<GatewayInfo> getGatewayInfoNative(uint32_t skipIfIndex = 0);

// Addresses as text: dotted IPv4 or IPv4-mapped IPv6.
// "invalid IPv4 destination: <text>", "invalid IPv4 next hop: <text>"; an existing route is success.
Error nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                     uint32_t ifIndex, uint32_t metric);
// A missing route is success; ifIndex 0 matches any interface.
Error nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                        uint32_t ifIndex);

Error setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                       uint32_t tunIfIndex, std::string_view tunGateway);
// Route part only; the caller adds the kill switch clean-up.
void removeRoutes(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                  uint32_t tunIfIndex, std::string_view tunGateway);

}  // namespace nuo::vpn::linuxsys
