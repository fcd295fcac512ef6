/*
 * Finds an adapter in Windows' interface table and gives it an address, a default route and DNS
 * servers. configureTUNBatch resolves the name to an interface index first, because the address
 * and route calls need the index while netsh takes the name. A failure in the lookup, address,
 * gateway or route step ends the batch with an error, whereas the results of the IPv6 and DNS
 * steps are dropped. Steps already done are not rolled back here.
 */
#include "vpn/windows/adapter.h"

#include <charconv>

#include "common/format.h"
#include "vpn/netaddr.h"
#include "vpn/windows/ipv4.h"
#include "vpn/windows/processes.h"
#include "vpn/windows/routes.h"

namespace nuo::vpn::win {
namespace {

constexpr int kAddressAttempts = 6;
constexpr uint32_t kAddressRetryPauseMs = 500;
constexpr int kFirstNetshAttempt = 3;

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (low(a[i]) != low(b[i])) return false;
    }
    return true;
}

// Both ends are handled apart because shifting a 32-bit value by 32, or by a negative count, is
// undefined. For 24 the shift is 8: 256 - 1 is 0xFF, inverted 0xFFFFFF00.
uint32_t maskBits(uint8_t prefixLength) {
    return prefixLength == 0 ? 0 : prefixLength >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefixLength)) - 1);
}

// Puts the most significant byte first, so 0xFFFFFF00 becomes 255.255.255.0.
IPv4 bytesOf(uint32_t hostOrderValue) {
    return {static_cast<uint8_t>(hostOrderValue >> 24), static_cast<uint8_t>(hostOrderValue >> 16),
            static_cast<uint8_t>(hostOrderValue >> 8), static_cast<uint8_t>(hostOrderValue)};
}

}  // namespace

std::string prefixToMask(std::string_view text) {
    int bits = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
    // Parsing stops at the first non-digit, so "24x" still gives 24; a number too large for int
    // sets ec and falls back to 24. The range must be settled before the cast below, where -1
    // would turn into 255 and yield a full /32 mask.
    if (ec != std::errc() || bits > 32) bits = 24;
    if (bits < 0) bits = 0;
    return formatIPv4(bytesOf(maskBits(static_cast<uint8_t>(bits))));
}

Result<InterfaceRow> findInterface(const SystemCalls& sys, std::string_view name) {
    std::vector<InterfaceRow> rows;
    Error cause;
    if (Status st = sys.getIfTable2(rows)) {
        cause = Error("GetIfTable2 failed: 0x" + hexLower(st));
    } else {
        for (const auto& r : rows)
            if (r.alias == name) return r;
        cause = Error("no such network interface");
    }
    return fail(wrap("interface " + quote(name) + " not found: ", cause));
}

Result<uint32_t> getInterfaceIndex(const SystemCalls& sys, std::string_view name) {
    auto row = findInterface(sys, name);
    if (!row) return fail(row.error());
    return row->interfaceIndex;
}

bool interfaceExists(const SystemCalls& sys, std::string_view name) {
    std::vector<InterfaceRow> rows;
    // An unreadable table also gives false, so false does not prove that the adapter is absent.
    // True does not promise that findInterface succeeds either, as that one compares letter case.
    if (sys.getIfTable2(rows) != kSuccess) return false;
    for (const auto& r : rows)
        if (equalIgnoringCase(r.alias, name)) return true;
    return false;
}

bool isInterfaceUp(const SystemCalls& sys, uint32_t ifIndex) {
    InterfaceRow row;
    return sys.getIfEntry2(ifIndex, row) == kSuccess && row.operUp;
}

Result<AdapterStats> getAdapterStats(const SystemCalls& sys, std::string_view name) {
    if (name.empty()) return fail("empty adapter name");
    auto found = findInterface(sys, name);
    if (!found) return fail(found.error());
    InterfaceRow row;
    // The name only supplies the index; the counters come from a second query for that single row.
    if (Status st = sys.getIfEntry2(found->interfaceIndex, row)) return fail("GetIfEntry2 failed: 0x" + hexLower(st));
    return AdapterStats{static_cast<int64_t>(row.inOctets), static_cast<int64_t>(row.outOctets)};
}

Error setIPviaUnicast(const SystemCalls& sys, uint32_t ifIndex, const IPv4& address, uint8_t prefixLength) {
    // The old entry goes first: if one with another prefix length stayed, the create could answer
    // "already exists", which counts as success below, and the old prefix would remain. The
    // delete's result is ignored because there is often nothing to delete.
    UnicastAddressRow row{
        .interfaceIndex = ifIndex, .address = address, .onLinkPrefixLength = prefixLength, .forCreate = false};
    (void)sys.deleteUnicastIpAddressEntry(row);
    row.forCreate = true;
    const Status st = sys.createUnicastIpAddressEntry(row);
    if (st == kSuccess || st == kErrorObjectAlreadyExists) return {};
    return Error("CreateUnicastIpAddressEntry: 0x" + hexLower(st));
}

Error setIPviaAddIPAddress(const SystemCalls& sys, uint32_t ifIndex, const IPv4& address, uint8_t prefixLength) {
    // This call wants the address and a mask in network byte order, so a prefix of 24 is passed as
    // 255.255.255.0.
    const Status st =
        sys.addIPAddress(networkOrderValue(address), networkOrderValue(bytesOf(maskBits(prefixLength))), ifIndex);
    if (st == kSuccess || st == kErrorObjectAlreadyExists) return {};
    return Error("AddIPAddress: 0x" + hexLower(st));
}

Error Adapter::setTUNAddress(std::string_view name, uint32_t ifIndex, std::string_view address,
                             uint8_t prefixLength) {
    auto ip = parseIPv4(address);
    if (!ip) return Error("invalid IP: " + std::string(address));
    Error last;
    // An empty Error means success, hence the negated tests. There is no pause before the first
    // attempt, so a complete failure sleeps five times, 2.5 seconds in all. Attempts 1 and 2 stop
    // after the two IP Helper calls; 3 to 6 also run netsh, so the error returned at the end is
    // netsh's.
    for (int attempt = 1; attempt <= kAddressAttempts; ++attempt) {
        if (attempt > 1) sys_->sleep(kAddressRetryPauseMs);
        if (!setIPviaUnicast(*sys_, ifIndex, *ip, prefixLength)) return {};
        Error e = setIPviaAddIPAddress(*sys_, ifIndex, *ip, prefixLength);
        if (!e) return {};
        last = wrap("addip: ", e);
        if (attempt < kFirstNetshAttempt) continue;
        e = runNetsh({"interface", "ip", "set", "address", "name=" + std::string(name), "static", std::string(address),
                      prefixToMask(std::to_string(prefixLength))});
        if (!e) return {};
        last = wrap("netsh: ", e);
    }
    return last;
}

Error Adapter::runNetsh(const std::vector<std::string>& args) { return runSystemProgram(sys_, "netsh.exe", args); }

Error Adapter::setDNSServersNetsh(std::string_view name, const std::vector<std::string>& servers) {
    // An empty list leaves both the adapter's servers and the resolver cache as they were.
    if (servers.empty()) return {};
    const std::string nameArg = "name=" + std::string(name);
    if (Error e = runNetsh({"interface", "ip", "set", "dns", nameArg, "static", servers[0]}))
        return wrap("set primary DNS: ", e);
    // The primary server holds position 1, so servers[1] is added with index=2. A failed addition
    // is ignored, since the primary already answers queries. The flush afterwards drops answers
    // cached from the previous resolvers.
    for (size_t i = 1; i < servers.size(); ++i)
        (void)runNetsh({"interface", "ip", "add", "dns", nameArg, servers[i], "index=" + std::to_string(i + 1)});
    sys_->dnsFlushResolverCache();
    return {};
}

void Adapter::disableIPv6Netsh(std::string_view name) {
    (void)runNetsh({"interface", "ipv6", "set", "interface", "interface=" + std::string(name), "disabled"});
}

Result<uint32_t> Adapter::configureTUNBatch(std::string_view name, std::string_view address,
                                            std::string_view prefixLength, std::string_view gateway,
                                            const std::vector<std::string>& dnsServers) {
    auto index = getInterfaceIndex(*sys_, name);
    if (!index) return fail(wrap("get interface index: ", index.error()));
    const uint8_t prefix = parsePrefixLength(prefixLength);
    if (Error e = setTUNAddress(name, *index, address, prefix)) return fail(wrap("set IP address: ", e));
    // The gateway text is checked before either route call uses it. The delete that follows clears
    // an equal default route left on this interface, so that the add does not meet a duplicate;
    // finding none is fine.
    if (!isIPAddress(gateway)) return fail("invalid gateway IP: " + std::string(gateway));
    (void)nativeDeleteRoute(*sys_, "0.0.0.0", 0, gateway, *index);
    if (Error e = nativeAddRoute(*sys_, "0.0.0.0", 0, gateway, *index, 0)) return fail(wrap("add default route: ", e));
    disableIPv6Netsh(name);
    (void)setDNSServersNetsh(name, dnsServers);
    return *index;
}

}  // namespace nuo::vpn::win
