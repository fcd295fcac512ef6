// Rapid kill-switch toggles from several threads through the application object while a tunnel
// is up, with the real nftables table inside a network namespace: once the calls settle, the
// table holds the blocking rules exactly when the stored choice is on. Run under ThreadSanitizer.
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "app/app.h"
#include "config/store.h"
#include "fixtures.h"
#include "vpn/manager.h"
#include "vpn/tunnel.h"

namespace ns = nuo::test::netns;

namespace {

const std::string kLink = std::string("vless://") + ns::kVlessUser + "@" + ns::kServerIP +
                          ":443?encryption=none&type=tcp&security=none#Test";

// Looks for the comment of the blocking rule, not for the table: a table without that rule, or no
// table, is false.
bool blocking() {
    return ns::sh("nft list table inet nuo_vpn 2>/dev/null").output.find("NUO KS Block All Out") != std::string::npos;
}

}  // namespace

TEST(VpnLinuxKillSwitch, TogglesWhileConnectedSettleOnTheStoredChoice) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    const std::filesystem::path root(ns::tmpDir());
    ns::installTool(NUO_STANDIN_XRAY, root / "app" / "xray", "xray");
    ns::installTool(NUO_E_HELPER, root / "app" / "xray", "tun2socks");
    nuo::vpn::ManagerOptions mo;
    mo.baseDir = (root / "app").string();
    mo.tempDir = root / "temp";
    std::filesystem::create_directories(root / "data");
    // App takes a client, but this one's only service address is on loopback.
    auto client = std::make_unique<nuo::api::Client>(nuo::api::Client::makeServiceHttpClient(),
                                                     std::vector<std::string>{"http://127.0.0.1:9"});
    auto manager =
        std::make_unique<nuo::vpn::Manager>(std::make_shared<nuo::vpn::LinuxPlatform>(ns::platformOptions()), mo);
    auto store = std::make_unique<nuo::config::Store>(root / "data");
    // App takes ownership of the client, tunnel and store, so from here the test reaches the
    // manager only through it.
    nuo::app::App app(std::move(client), std::make_unique<nuo::vpn::ManagerTunnel>(std::move(manager)), std::move(store),
                      nuo::app::AppServices{});

    auto server = app.AddCustomServer("Test", kLink);
    ASSERT_TRUE(server);
    ASSERT_TRUE(app.ConnectCustomServer(server->ID).ok());
    // A successful connect call is not taken as proof of a tunnel; the toggles must start from the
    // connected state.
    ASSERT_TRUE(ns::eventually([&] { return app.GetVPNStatus().State == "connected"; }, std::chrono::seconds(15)))
        << app.GetVPNStatus().Error;

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::thread> pages;
        for (int t = 0; t < 3; ++t) {
            pages.emplace_back([&, t] {
                // Neighbouring threads ask for opposite states at the same step. In round 0 the
                // last calls (i = 5) give sums 5, 6 and 7: off, on, off. Which lands last is up to
                // the scheduler, so the check compares with the stored choice, not a fixed value.
                // `t` is captured by copy because the loop goes on changing it.
                for (int i = 0; i < 6; ++i) app.SetKillSwitch((i + t + round) % 2 == 0);
            });
        }
        // Table and stored choice may differ while calls are running; they are compared only after
        // the last one has returned.
        for (auto& p : pages) p.join();
        EXPECT_EQ(blocking(), app.GetKillSwitch()) << ns::sh("nft list ruleset").output;
    }
    ASSERT_TRUE(app.Disconnect().ok());
    // Holds whichever choice the last round stored: a wanted disconnect lifts the block even with
    // the kill switch on.
    EXPECT_FALSE(blocking());
}
