/*
 * Prepares the programs and options a tunnel test starts from, and reads back what a connection
 * did to the network namespace. Files go under tmpDir(), so tests do not share them. The readers
 * ask `ip`, `nft` and resolv.conf directly, not the manager, so its reports can be held against
 * the system. A test takes mainRoutes() before connecting, compares with tunnelRoutes() while the
 * tunnel is up, and passes the first set to expectAllUndone() at the end. They see the namespace
 * of the calling process, so the caller must already be in the client's.
 */
#pragma once
// Inner-side helpers shared by the namespace tests.
#include <net/if.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "netns.h"
#include "tunnel_user.h"
#include "vpn/linux/linux_platform.h"
#include "vpn/linux/process.h"
#include "vpn/types.h"

namespace nuo::test::netns {

inline vpn::LinuxPlatformOptions platformOptions() {
    vpn::LinuxPlatformOptions o;
    o.tunnelUser = kTunnelUser;
    o.resolver.backup = tmpDir() + "/state/resolv.conf.backup";
    return o;
}

// A copy, not a link: a program is known by its executable file. The tunnel
// programs' user may run it.
inline std::filesystem::path installTool(const std::filesystem::path& from, const std::filesystem::path& dir,
                                         const std::string& name) {
    std::filesystem::create_directories(dir);
    std::filesystem::path to = dir / name;
    // Throws on failure, which ends the test at once; an earlier copy under the same name is
    // replaced.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    using std::filesystem::perms;
    // Mode 0755, set outright rather than added to what the source had.
    std::filesystem::permissions(to, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                         perms::others_exec);
    return to;
}

// The tool directory of the managers the tests make: a copy of each program, this test's own.
inline std::filesystem::path appDir() { return std::filesystem::path(tmpDir()) / "app"; }
inline std::filesystem::path toolPath(const std::string& name) { return appDir() / "xray" / name; }
// Ends this test's own copy of a tunnel program (never another test's), as a crash would.
inline void crashProgram(const std::string& name) {
    EXPECT_FALSE(vpn::linuxsys::killStrayProgram(toolPath(name), kTunnelUser.uid));
}

inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a change during the final sleep counts and a zero
    // timeout still checks once.
    return check();
}

inline std::unique_ptr<vpn::Process> startFakeTun2socks(vpn::Platform& p) {
    std::filesystem::path dir = std::filesystem::path(tmpDir()) / "xray";
    vpn::ProcessStart req;
    req.path = installTool(NUO_E_HELPER, dir, p.tun2socksFileName()).string();
    req.args = {"-device", "tun://" + std::string(vpn::kTunName), "-proxy", "socks5://127.0.0.1:10808",
                "-loglevel", "silent"};
    req.workDir = dir.string();
    req.user = p.tunnelUser();
    auto proc = p.startProcess(req);
    if (!proc) return nullptr;
    // A started process does not yet mean a device, so the caller gets the process only once the
    // interface is there.
    if (!eventually([&] { return p.interfaceExists("nuo-vpn-tun"); })) return nullptr;
    return std::move(*proc);
}

using Route = std::tuple<std::string, std::string, std::string, int>;  // dst, via, dev, metric

inline std::set<Route> mainRoutes() {
    std::set<Route> out;
    for (const auto& r : ipJson("-4 route show table main")) {
        // A directly connected route has no gateway and often no metric; it becomes "" and 0, so
        // it still compares equal between two readings.
        out.emplace(r.value("dst", ""), r.value("gateway", ""), r.value("dev", ""), r.value("metric", 0));
    }
    return out;
}

// The server entry has no /32 because `ip` prints a host route as the bare address. The private
// ranges stay on the uplink, being longer prefixes than the two /1 halves.
inline std::set<Route> tunnelRoutes(const std::string& wan) {
    return {
        {kServerIP, kGateway, wan, 5},
        {"10.0.0.0/8", kGateway, wan, 15},
        {"172.16.0.0/12", kGateway, wan, 15},
        {"192.168.0.0/16", kGateway, wan, 15},
        {"0.0.0.0/1", "10.0.85.1", "NUO-VPN-TUN", 3},
        {"128.0.0.0/1", "10.0.85.1", "NUO-VPN-TUN", 3},
    };
}

inline bool containsAll(const std::set<Route>& have, const std::set<Route>& wanted) {
    for (const auto& r : wanted) {
        if (!have.contains(r)) return false;
    }
    return true;
}

// Not the opposite of containsAll(): with three of six tunnel routes left, both return false. Use
// this one to prove a teardown.
inline bool containsNone(const std::set<Route>& have, const std::set<Route>& unwanted) {
    for (const auto& r : unwanted) {
        if (have.contains(r)) return false;
    }
    return true;
}

inline std::string nameservers() {
    std::string out;
    std::istringstream in(readFile("/etc/resolv.conf"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("nameserver ")) out += line.substr(11) + " ";
    }
    return out;
}

inline bool noRulesInTable() {
    // With exceptions off, the empty output of an absent table parses to a discarded value, on
    // which contains() is false.
    auto table = nlohmann::json::parse(sh("nft -j list table inet nuo_vpn 2>/dev/null").output, nullptr, false);
    if (!table.contains("nftables")) return true;  // no table at all
    for (const auto& item : table["nftables"]) {
        // The listing also has entries for the table and its chains; a table left without rules
        // passes.
        if (item.contains("rule")) return false;
    }
    return true;
}

// What a connection leaves behind once it has ended: nothing.
inline void expectAllUndone(const std::set<Route>& before) {
    // Polled, as the device may go a little later than the disconnect returns. The checks below
    // look once, so this wait comes first.
    EXPECT_TRUE(eventually([] { return !std::filesystem::exists("/sys/class/net/NUO-VPN-TUN"); }));
    EXPECT_EQ(mainRoutes(), before);
    EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginalResolvConf);
    EXPECT_TRUE(noRulesInTable()) << sh("nft list ruleset").output;
}

inline int ifIndex(const char* name) { return static_cast<int>(if_nametoindex(name)); }

}  // namespace nuo::test::netns
