/*
 * Answers questions about adapters from the marker files in markerDir_, where a file's presence
 * means that the adapter exists. Configuring an adapter and reading its counters are logged and
 * answered from the preset fields, and a successful configure still needs the marker for its
 * index.
 */
#include "fake_adapter.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace nuo::vpn::testing {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, hence the unsigned char.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

void FakeAdapter::programEnded(pid_t pid) {
    std::lock_guard lock(mu_);
    const fs::path marker = markerDir_ / kTunName;
    // Stays 0 when the marker is missing or holds no number, so it matches no child's pid and
    // nothing is removed.
    pid_t owner = 0;
    std::ifstream(marker) >> owner;
    std::error_code ec;
    if (owner == pid) fs::remove(marker, ec);
}

bool FakeAdapter::interfaceExists(std::string_view name) {
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty range, and the answer is false.
    for (const auto& entry : fs::directory_iterator(markerDir_, ec))
        if (lower(entry.path().filename().string()) == lower(name)) return true;
    return false;
}

Result<uint32_t> FakeAdapter::getInterfaceIndex(std::string_view name) {
    std::error_code ec;
    if (fs::exists(markerDir_ / name, ec)) return 42u;
    return fail("interface " + std::string(name) + " not found");
}

bool FakeAdapter::isInterfaceUp(uint32_t) { return interfaceUp; }

Result<uint32_t> FakeAdapter::configureTUNBatch(std::string_view name, std::string_view address,
                                                std::string_view prefixLength, std::string_view gateway,
                                                const std::vector<std::string>& dnsServers) {
    std::string dns;
    for (const auto& d : dnsServers) dns += " " + d;
    log_.add("configureTUNBatch " + std::string(name) + " " + std::string(address) + "/" + std::string(prefixLength) +
             " gw " + std::string(gateway) + " dns" + dns);
    // Runs after the event is logged, so a test can wait for the entry and know that the call has
    // got this far.
    if (onConfigure) onConfigure();
    if (configureError) return fail(configureError);
    return getInterfaceIndex(name);
}

Result<AdapterStats> FakeAdapter::getAdapterStats(std::string_view name) {
    log_.add("getAdapterStats " + std::string(name));
    if (statsFail) return fail("no counters");
    return AdapterStats{statsReceived, statsSent};
}

}  // namespace nuo::vpn::testing
