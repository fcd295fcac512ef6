#pragma once
// The IPv4 routing table through IP Helper: the gateway search and single routes.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vpn/types.h"
#include "vpn/windows/syscalls.h"

namespace nuo::vpn::win {

// The AF_INET default route (next hop not 0.0.0.0, not on the interface `skipIfIndex` unless 0)
// with the lowest route metric, the first on ties. Errors: "GetIpForwardTable2 failed: 0x<code>",
// "no routes in routing table", "no default route found".
Result<GatewayInfo> getGatewayInfoNative(const SystemCalls& sys, uint32_t skipIfIndex = 0);

// Addresses as dotted IPv4 or IPv4-mapped IPv6 texts. An existing route (5010) is success.
// Errors: "invalid IPv4 destination: <text>", "invalid IPv4 next hop: <text>",
// "CreateIpForwardEntry2 failed: 0x<code>".
Error nativeAddRoute(const SystemCalls& sys, std::string_view destination, uint8_t prefixLength,
                     std::string_view nextHop, uint32_t ifIndex, uint32_t metric);
// A missing route (1168) is success. Errors as above with "DeleteIpForwardEntry2 failed: 0x<code>".
Error nativeDeleteRoute(const SystemCalls& sys, std::string_view destination, uint8_t prefixLength,
                        std::string_view nextHop, uint32_t ifIndex);

// The AF_INET forwarding table, one route a line: "<dst>/<len> via <hop> if <index> (<alias>) metric <n>".
// Errors: "GetIpForwardTable2 failed: 0x<code>".
Result<std::string> describeRoutes(const SystemCalls& sys);

}  // namespace nuo::vpn::win
