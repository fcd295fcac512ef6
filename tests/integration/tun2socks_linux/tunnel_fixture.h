#pragma once
// The real tunnel inside the client namespace: the Manager with the Linux platform, Debian's
// v2ray installed as xray and this build's tun2socks, both copied into the tool directory.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "../vpn_linux/fixtures.h"
#include "vpn/linux/linux_platform.h"
#include "vpn/manager.h"

namespace nuo::test::tunnel {

inline std::string countersFile() { return netns::tmpDir() + "/counters.json"; }

inline std::unique_ptr<vpn::Manager> makeManager(const std::function<void(vpn::ManagerOptions&)>& tune = {}) {
    // tun2socks writes its counters there on SIGUSR1; it inherits the environment.
    setenv("TUN2SOCKS_COUNTERS_FILE", countersFile().c_str(), 1);
    const std::filesystem::path base = std::filesystem::path(netns::tmpDir()) / "app";
    netns::installTool("/usr/bin/v2ray", base / "xray", "xray");
    netns::installTool(NUO_TUN2SOCKS, base / "xray", "tun2socks");
    vpn::ManagerOptions mo;
    mo.baseDir = base.string();
    mo.tempDir = std::filesystem::path(netns::tmpDir()) / "temp";
    mo.statsPeriod = std::chrono::milliseconds(200);
    if (tune) tune(mo);
    return std::make_unique<vpn::Manager>(std::make_shared<vpn::LinuxPlatform>(netns::platformOptions()), mo);
}

// The counters of the running tun2socks.
inline nlohmann::json tun2socksCounters() {
    const std::string file = countersFile();
    std::filesystem::remove(file);
    netns::sh("pkill -USR1 -x tun2socks");
    nlohmann::json out;
    netns::eventually([&] {
        out = nlohmann::json::parse(netns::readFile(file), nullptr, false);
        return out.is_object();
    });
    return out;
}

inline int processCount(const char* name) {
    return std::atoi(netns::sh(std::string("pgrep -c -x ") + name).output.c_str());
}

}  // namespace nuo::test::tunnel
