#pragma once
// Inner-side helpers shared by the namespace tests.
#include <net/if.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "netns.h"
#include "vpn/linux/linux_platform.h"
#include "vpn/types.h"

namespace nuo::test::netns {

inline vpn::LinuxPlatformOptions platformOptions() {
    vpn::LinuxPlatformOptions o;
    o.resolver.backup = tmpDir() + "/state/resolv.conf.backup";
    return o;
}

// A copy, not a link: processes are found by the name of their executable file.
inline std::filesystem::path installTool(const std::filesystem::path& from, const std::filesystem::path& dir,
                                         const std::string& name) {
    std::filesystem::create_directories(dir);
    std::filesystem::path to = dir / name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    return to;
}

inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check();
}

inline std::unique_ptr<vpn::Process> startFakeTun2socks(vpn::Platform& p) {
    std::filesystem::path dir = std::filesystem::path(tmpDir()) / "xray";
    vpn::ProcessStart req;
    req.path = installTool(NUO_E_HELPER, dir, p.tun2socksFileName()).string();
    req.args = {"-device", "tun://" + std::string(vpn::kTunName), "-proxy", "socks5://127.0.0.1:10808",
                "-loglevel", "silent"};
    req.workDir = dir.string();
    req.groupId = p.tunnelGroupId();
    auto proc = p.startProcess(req);
    if (!proc) return nullptr;
    if (!eventually([&] { return p.interfaceExists("nuo-vpn-tun"); })) return nullptr;
    return std::move(*proc);
}

inline int ifIndex(const char* name) { return static_cast<int>(if_nametoindex(name)); }

}  // namespace nuo::test::netns
