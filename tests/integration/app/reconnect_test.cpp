// A tunnel program that ends on its own, as the page and the tray hear of it: the reconnect's
// steps, giving up with the block held, success, and the settings handed to the tunnel.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace nuo::app::testing {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

std::string reconnectLine(int tries, bool blocked) {
    return "vpn:reconnect {\"triesLeft\":" + std::to_string(tries) + ",\"blocked\":" + (blocked ? "true" : "false") + "}";
}

class AppReconnect : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        reconnectDelays = {30ms, 30ms};
    }
    void connect(const std::string& serverId) {
        ASSERT_TRUE(app->ConnectCustomServer(serverId).ok());
        ASSERT_TRUE(log.waitFor("tray NUO VPN - Connected"));
        log.take();
    }
    std::vector<std::string> menu() {
        std::lock_guard lock(parts.menu->mu);
        std::vector<std::string> out;
        for (int i : {0, 3, 4}) out.push_back(parts.menu->items[i].title + (parts.menu->items[i].shown ? "" : " [hidden]"));
        return out;
    }
};

TEST_F(AppReconnect, EveryStepReachesPageAndTray) {
    start();
    app->SetKillSwitch(true);
    auto cs = app->AddCustomServer("Own", kGoodLink);
    ASSERT_TRUE(cs);
    connect(cs->ID);

    // Every attempt fails: two steps, then the tunnel gives up and the block stays.
    parts.platform->failXray = true;
    parts.platform->crashXray();
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Traffic blocked"));
    EXPECT_EQ(log.take(), (Lines{"vpn:state \"reconnecting\"", reconnectLine(2, true), "tray NUO VPN - Reconnecting, traffic blocked",
                                 "vpn:state \"reconnecting\"", reconnectLine(1, true), "tray NUO VPN - Reconnecting, traffic blocked",
                                 "vpn:state \"error\"", reconnectLine(0, true),
                                 "vpn:error \"Reconnect failed: Failed to start xray: fake program refused to start\"",
                                 "tray NUO VPN - Traffic blocked"}));
    EXPECT_EQ(menu(), (Lines{"Status: Traffic blocked", "Connect", "Disconnect"}));
    EXPECT_TRUE(parts.platform->killSwitchOn);
    EXPECT_TRUE(app->GetVPNStatus().Blocked);

    // The user's disconnect ends the block.
    ASSERT_TRUE(app->Disconnect().ok());
    EXPECT_FALSE(parts.platform->killSwitchOn);
    EXPECT_FALSE(app->GetVPNStatus().Blocked);
    log.take();

    // The first attempt succeeds.
    parts.platform->failXray = false;
    connect(cs->ID);
    parts.platform->crashXray();
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Connected"));
    EXPECT_EQ(log.take(), (Lines{"vpn:state \"reconnecting\"", reconnectLine(2, true), "tray NUO VPN - Reconnecting, traffic blocked",
                                 "vpn:state \"connected\"", reconnectLine(0, false), "tray NUO VPN - Connected"}));
    EXPECT_EQ(menu(), (Lines{"Status: Connected", "Connect [hidden]", "Disconnect"}));
    EXPECT_TRUE(parts.platform->killSwitchOn);
}

TEST_F(AppReconnect, SettingIsStoredAndHandedToTheTunnelBeforeEveryConnect) {
    start();
    EXPECT_TRUE(app->GetAutoReconnect());
    app->SetKillSwitch(true);
    auto cs = app->AddCustomServer("Own", kGoodLink);
    ASSERT_TRUE(cs);
    app->SetAutoReconnect(false);
    EXPECT_FALSE(store->AutoReconnect());
    EXPECT_FALSE(app->GetAutoReconnect());
    connect(cs->ID);

    parts.platform->crashXray();
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Traffic blocked"));
    EXPECT_EQ(log.take(), (Lines{"vpn:state \"error\"", reconnectLine(0, true),
                                 "vpn:error \"xray process exited unexpectedly\"", "tray NUO VPN - Traffic blocked"}));
    // Turning the kill switch off lifts the block; page and tray hear at once.
    app->SetKillSwitch(false);
    EXPECT_FALSE(parts.platform->killSwitchOn);
    EXPECT_EQ(log.take(), (Lines{reconnectLine(0, false), "tray NUO VPN - Error"}));

    // A choice made behind the application's back (the file) is what the next connect hands on.
    store->SetAutoReconnect(true);
    connect(cs->ID);
    parts.platform->crashXray();
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Connected"));
    EXPECT_EQ(log.take().front(), "vpn:state \"reconnecting\"");
}

}  // namespace
}  // namespace nuo::app::testing
