// Readable views of the routing table and of our WFP filters, for a diagnostics bundle.
#include <map>
#include <string>

#include "common/format.h"
#include "common/utf8.h"
#include "vpn/windows/ipv4.h"
#include "vpn/windows/routes.h"
#include "vpn/windows/wfp.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::vpn {
namespace win {
namespace {

// Expects the first octet in the highest byte: 0x0A005502 reads 10.0.85.2.
std::string hostOrderText(uint32_t v) {
    return formatIPv4(IPv4{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                           static_cast<uint8_t>(v)});
}

// A layer outside these three is shown by its GUID, so an unexpected filter still appears in the
// output.
std::string layerName(const Guid& g) {
    if (g == kLayerAleAuthConnectV4) return "ALE_AUTH_CONNECT_V4";
    if (g == kLayerAleAuthConnectV6) return "ALE_AUTH_CONNECT_V6";
    if (g == kLayerAleAuthRecvAcceptV4) return "ALE_AUTH_RECV_ACCEPT_V4";
    return toString(g);
}

std::string fieldName(const Guid& g) {
    if (g == kConditionIpRemoteAddress) return "remote address";
    if (g == kConditionIpLocalAddress) return "local address";
    if (g == kConditionIpProtocol) return "protocol";
    if (g == kConditionIpRemotePort) return "remote port";
    if (g == kConditionAleAppId) return "application";
    if (g == kConditionIpLocalInterface) return "local interface";
    return toString(g);
}

// Joins the bytes in pairs, high byte first: 0xFE and 0x80 make fe80. All eight groups are
// written, without the "::" shortening.
std::string v6Text(const V6AddrMask& m) {
    std::string out;
    for (std::size_t i = 0; i < 16; i += 2) {
        if (i) out += ':';
        out += hexLower(static_cast<uint32_t>(m.addr[i] << 8 | m.addr[i + 1]));
    }
    return out + "/" + std::to_string(m.prefixLength);
}

// The value's type selects its format. Application ids are not in the condition but in the entry's
// own list, in the order of the application conditions. appIndex is a reference so that it carries
// over between calls: with application, port, application, the first and third conditions take
// appIds[0] and appIds[1]. A list that is too short gives "?".
std::string conditionText(const FilterCondition& c, const FilterEntry& e, std::size_t& appIndex) {
    std::string value;
    if (auto* u8 = std::get_if<uint8_t>(&c.value)) value = std::to_string(*u8);
    else if (auto* u16 = std::get_if<uint16_t>(&c.value)) value = std::to_string(*u16);
    else if (auto* u32 = std::get_if<uint32_t>(&c.value)) value = hostOrderText(*u32);
    else if (auto* m4 = std::get_if<V4AddrMask>(&c.value)) value = hostOrderText(m4->addr) + " mask " + hostOrderText(m4->mask);
    else if (auto* m6 = std::get_if<V6AddrMask>(&c.value)) value = v6Text(*m6);
    else if (auto* luid = std::get_if<InterfaceLuid>(&c.value)) value = "luid " + std::to_string(luid->value);
    else value = appIndex < e.appIds.size() ? utf8::fromUtf16(e.appIds[appIndex++]) : "?";
    return fieldName(c.field) + " = " + value;
}

}  // namespace

Result<std::string> describeRoutes(const SystemCalls& sys) {
    std::vector<ForwardEntry> rows;
    if (Status st = sys.getIpForwardTable2(rows)) return fail("GetIpForwardTable2 failed: 0x" + hexLower(st));
    std::map<uint32_t, std::string> aliases;
    std::vector<InterfaceRow> ifs;
    // Names are optional here: when the interface table is unset or cannot be read, routes are
    // listed by index alone. Only a failed read of the routing table is an error.
    if (sys.getIfTable2 && sys.getIfTable2(ifs) == kSuccess) {
        for (const InterfaceRow& r : ifs) aliases[r.interfaceIndex] = r.alias;
    }
    std::string out;
    for (const ForwardEntry& r : rows) {
        if (r.destinationFamily != kAfInet) continue;
        out += formatIPv4(r.destination) + "/" + std::to_string(r.prefixLength);
        if (r.nextHopFamily == kAfInet) out += " via " + formatIPv4(r.nextHop);
        out += " if " + std::to_string(r.interfaceIndex);
        if (auto a = aliases.find(r.interfaceIndex); a != aliases.end()) out += " (" + a->second + ")";
        out += " metric " + std::to_string(r.metric) + "\n";
    }
    if (out.empty()) out = "(no IPv4 routes)\n";
    return out;
}

Result<std::string> KillSwitch::describe() {
    // Uses the kill switch's engine session if one is open, otherwise opens one for this call.
    // `own` stays null for a borrowed session, which keeps the close below from ending a session
    // the kill switch still needs.
    EngineHandle h = engine();
    EngineHandle own = nullptr;
    if (h == nullptr) {
        if (Status st = sys_->fwpmEngineOpen0(std::nullopt, own)) return fail("FwpmEngineOpen0 failed: 0x" + hexLower(st));
        h = own;
    }
    std::vector<FilterEntry> filters;
    const Status st = sys_->describeFiltersInSubLayer(h, kSubLayerKey, filters);
    // Closing comes before the status check so that a failed enumeration does not leave the
    // temporary session open. The entries are already in `filters` by then.
    if (own != nullptr) (void)sys_->fwpmEngineClose0(own);
    if (st != kSuccess) return fail("FwpmFilterEnum0 failed: 0x" + hexLower(st));
    std::string out = "WFP sublayer " + toString(kSubLayerKey) + ": " + std::to_string(filters.size()) + " filter" +
                      (filters.size() == 1 ? "" : "s") + "\n";
    for (const FilterEntry& e : filters) {
        const Filter& f = e.filter;
        out += "#" + std::to_string(e.id) + " \"" + utf8::fromUtf16(f.name) + "\" " + layerName(f.layer) + " weight " +
               std::to_string(f.weight) + " " + (f.action == Action::block ? "block" : "permit");
        // Starts again for each filter, because every entry has its own list of application ids.
        std::size_t appIndex = 0;
        for (std::size_t i = 0; i < f.conditions.size(); ++i)
            out += (i == 0 ? " if " : " and ") + conditionText(f.conditions[i], e, appIndex);
        out += "\n";
    }
    return out;
}

}  // namespace win

// The routing view needs only the system calls, while the filter view goes through the kill switch
// object to reach its engine session.
Result<std::string> WindowsPlatform::describeRoutes() { return win::describeRoutes(*sys_); }
Result<std::string> WindowsPlatform::describeKillSwitch() { return killSwitch_.describe(); }

}  // namespace nuo::vpn
