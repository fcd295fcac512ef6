/*
 * Picks the default gateway out of the forwarding table, and adds or deletes single IPv4 routes.
 * Adding and deleting build their record through the same helper, so a malformed address is
 * reported before any system call is made. Both accept a route that is already present or already
 * gone, so either can be repeated.
 */
#include "vpn/windows/routes.h"

#include <string>

#include "common/format.h"
#include "vpn/windows/ipv4.h"

namespace nuo::vpn::win {
namespace {

Result<RouteRow> routeRow(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                          uint32_t ifIndex) {
    auto dst = parseIPv4(destination);
    if (!dst) return fail("invalid IPv4 destination: " + std::string(destination));
    auto hop = parseIPv4(nextHop);
    if (!hop) return fail("invalid IPv4 next hop: " + std::string(nextHop));
    // The metric stays unset here because only creation uses one; nativeAddRoute fills it in
    // afterwards.
    return RouteRow{.interfaceIndex = ifIndex, .destination = *dst, .prefixLength = prefixLength, .nextHop = *hop, .metric = std::nullopt};
}

}  // namespace

Result<GatewayInfo> getGatewayInfoNative(const SystemCalls& sys, uint32_t skipIfIndex) {
    std::vector<ForwardEntry> rows;
    if (Status st = sys.getIpForwardTable2(rows)) return fail("GetIpForwardTable2 failed: 0x" + hexLower(st));
    if (rows.empty()) return fail("no routes in routing table");
    const ForwardEntry* best = nullptr;
    uint32_t bestMetric = 0xFFFFFFFF;
    constexpr IPv4 kZero{};
    for (const ForwardEntry& r : rows) {
        const bool isDefault = r.destinationFamily == kAfInet && r.destination == kZero && r.prefixLength == 0 &&
                               r.nextHopFamily == kAfInet && r.nextHop != kZero &&
                               (skipIfIndex == 0 || r.interfaceIndex != skipIfIndex);
        // The strict comparison keeps the earliest of equal rows: metrics 25, 10, 10 select the
        // second row.
        if (isDefault && r.metric < bestMetric) {
            // Points into rows, which must stay unchanged until the result is built.
            best = &r;
            bestMetric = r.metric;
        }
    }
    if (best == nullptr) return fail("no default route found");
    return GatewayInfo{formatIPv4(best->nextHop), best->interfaceIndex};
}

Error nativeAddRoute(const SystemCalls& sys, std::string_view destination, uint8_t prefixLength,
                     std::string_view nextHop, uint32_t ifIndex, uint32_t metric) {
    auto row = routeRow(destination, prefixLength, nextHop, ifIndex);
    if (!row) return row.error();
    row->metric = metric;
    const Status st = sys.createIpForwardEntry2(*row);
    if (st == kSuccess || st == kErrorObjectAlreadyExists) return {};
    return Error("CreateIpForwardEntry2 failed: 0x" + hexLower(st));
}

Error nativeDeleteRoute(const SystemCalls& sys, std::string_view destination, uint8_t prefixLength,
                        std::string_view nextHop, uint32_t ifIndex) {
    auto row = routeRow(destination, prefixLength, nextHop, ifIndex);
    if (!row) return row.error();
    const Status st = sys.deleteIpForwardEntry2(*row);
    if (st == kSuccess || st == kErrorNotFound) return {};
    return Error("DeleteIpForwardEntry2 failed: 0x" + hexLower(st));
}

}  // namespace nuo::vpn::win
