#pragma once
// The real tunnel inside the client namespace: the Manager with the Linux platform, Debian's
// v2ray installed as xray and this build's tun2socks, both copied into the tool directory.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../vpn_linux/fixtures.h"
#include "world.h"
#include "vpn/linux/linux_platform.h"
#include "vpn/manager.h"

namespace nuo::test::tunnel {

// In a directory of the tunnel programs' user, who tun2socks runs as.
inline std::string countersFile() {
    const std::string dir = netns::tmpDir() + "/counters";
    std::filesystem::create_directories(dir);
    (void)chown(dir.c_str(), kTunnelUser.uid, kTunnelUser.gid);
    return dir + "/counters.json";
}

inline std::unique_ptr<vpn::Manager> makeManager(const std::function<void(vpn::ManagerOptions&)>& tune = {}) {
    // tun2socks writes its counters there on SIGUSR1; it inherits the environment.
    setenv("TUN2SOCKS_COUNTERS_FILE", countersFile().c_str(), 1);
    const std::filesystem::path base = netns::appDir();
    netns::installTool("/usr/bin/v2ray", base / "xray", "xray");
    netns::installTool(NUO_TUN2SOCKS, base / "xray", "tun2socks");
    vpn::ManagerOptions mo;
    mo.baseDir = base.string();
    mo.tempDir = std::filesystem::path(netns::tmpDir()) / "temp";
    mo.statsPeriod = std::chrono::milliseconds(200);
    if (tune) tune(mo);
    return std::make_unique<vpn::Manager>(std::make_shared<vpn::LinuxPlatform>(netns::platformOptions()), mo);
}

// The outer run of a tunnel test: the topology, `prepare` on it, the VLESS server (`stream`: its
// inbound's streamSettings), the world with `megabytes` to download (its digest handed inside as
// NUO_E_SHA256) and resolvers also at `moreDns`, then the test again inside. Returns the inner
// run's output; the test fails when the inner run did.
struct WorldRun {
    int megabytes = 1;
    std::function<nlohmann::json(const netns::Topology&)> stream = {};  // none: plain TCP
    std::vector<std::string> moreDns = {};
    std::function<void(netns::Topology&)> prepare = {};
};
inline std::string runInsideWorld(const WorldRun& run = {}) {
    std::string error, log;
    auto topo = netns::Topology::create(error);
    if (!topo) {
        ADD_FAILURE() << error;
        return log;
    }
    if (run.prepare) run.prepare(*topo);
    if (!topo->startVlessServer(error, run.stream ? run.stream(*topo) : nlohmann::json(nullptr))) {
        ADD_FAILURE() << error;
        return log;
    }
    World world;
    if (!world.start(topo->server, topo->tmpDir, run.megabytes, error, run.moreDns)) {
        ADD_FAILURE() << error;
        return log;
    }
    setenv("NUO_E_SHA256", world.downloadSha256.c_str(), 1);
    EXPECT_TRUE(topo->waitInner(topo->startInner(), log)) << log;
    return log;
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
