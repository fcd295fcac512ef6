#pragma once
// The tunnel's route set, the same on every system: the server and the private ranges through
// the physical gateway, the two halves of the address space through the tunnel. The backends
// hand in their single-route operations.
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace nuo::vpn {

using AddRouteFn = std::function<Error(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                       uint32_t ifIndex, uint32_t metric)>;
using DeleteRouteFn =
    std::function<Error(std::string_view destination, uint8_t prefixLength, std::string_view nextHop, uint32_t ifIndex)>;

// server/32, 10/8, 172.16/12, 192.168/16 through the gateway (best effort, metrics 5, 15, 15,
// 15), then 0.0.0.0/1 and 128.0.0.0/1 through tunGateway on the TUN (metric 3, critical).
// Errors: "invalid IPs: server=<server> gw=<gateway> tunGW=<tunnel gateway>", "critical route 0.0.0.0/1: <cause>",
// "critical route 128.0.0.0/1: <cause>". Routes added before a failure stay.
Error setupRouteSet(const AddRouteFn& add, std::string_view serverIP, std::string_view gateway,
                    uint32_t gatewayIfIndex, uint32_t tunIfIndex, std::string_view tunGateway);
// Deletes the two halves, the server route and the private ranges; every address is parsed on
// its own and an unparsable one skips its routes; results are ignored.
void removeRouteSet(const DeleteRouteFn& del, std::string_view serverIP, std::string_view gateway,
                    uint32_t gatewayIfIndex, uint32_t tunIfIndex, std::string_view tunGateway);

// The routes that bypass the tunnel (the server/32 and the private ranges) from one gateway to
// another: each new route is added before its old one is deleted, so the server is never without
// one. Only the server route is critical: when it cannot be added nothing is changed and its
// error is returned; the private ranges are best effort.
Error moveBypassRoutes(const AddRouteFn& add, const DeleteRouteFn& del, std::string_view serverIP,
                       std::string_view fromGateway, uint32_t fromIfIndex, std::string_view toGateway,
                       uint32_t toIfIndex);
// Adds the server route and the private ranges through the gateway again where they are
// missing (an existing route counts as added); results are ignored.
void restoreBypassRoutes(const AddRouteFn& add, std::string_view serverIP, std::string_view gateway,
                         uint32_t gatewayIfIndex);
// Deletes the server route and the private ranges through the gateway; results are ignored.
void removeBypassRoutes(const DeleteRouteFn& del, std::string_view serverIP, std::string_view gateway,
                        uint32_t gatewayIfIndex);

}  // namespace nuo::vpn
