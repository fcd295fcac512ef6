#pragma once
// Inside a client namespace: the tunnel service's own /run and /var/lib, its program directory,
// and what the tests look at (our table, the adapter).
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace nuo::daemon::testing {

// The sanitizers slow the service and its programs down; time limits grow with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return limit * kSlowdown;
}

inline constexpr const char* kServiceSocket = "/run/nuo-vpn/nuo-vpnd.sock";
inline constexpr const char* kServiceState = "/var/lib/nuo-vpn";

// The service keeps its state under /run and /var/lib: give this namespace its own, so nothing
// of the machine's is touched. Then the service's program directory with its two tools.
inline std::filesystem::path prepareInside() {
    EXPECT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    EXPECT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    EXPECT_EQ(mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
    const std::filesystem::path base = std::filesystem::path(::nuo::test::netns::tmpDir()) / "app";
    ::nuo::test::netns::installTool(NUO_VPND, base, "nuo-vpnd");
    ::nuo::test::netns::installTool("/usr/bin/v2ray", base / "xray", "xray");
    ::nuo::test::netns::installTool(NUO_E_HELPER, base / "xray", "tun2socks");
    // The users' programs keep their settings below here.
    std::filesystem::permissions(::nuo::test::netns::tmpDir(), std::filesystem::perms::all);
    return base;
}

inline bool tableExists() {
    return ::nuo::test::netns::sh("nft list table inet nuo_vpn >/dev/null 2>&1").status == 0;
}
inline bool tableHasRules() {
    auto table = nlohmann::json::parse(
        ::nuo::test::netns::sh("nft -j list table inet nuo_vpn 2>/dev/null").output, nullptr, false);
    if (!table.contains("nftables")) return false;
    for (const auto& item : table["nftables"]) {
        if (item.contains("rule")) return true;
    }
    return false;
}
inline bool tunExists() {
    return std::filesystem::exists("/sys/class/net/NUO-VPN-TUN");
}

}  // namespace nuo::daemon::testing
