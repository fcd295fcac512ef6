// Overlapping bound calls through the dispatcher: connects, disconnects, status polls and
// selection changes at once. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include "app/bindings.h"
#include "app_fixture.h"

namespace nuo::app::testing {
namespace {

TEST_F(AppFixture, OverlappingCallsAllAnswerAndEndDisconnected) {
    start();
    ASSERT_EQ(login(), "demo@nuo.local");
    auto regions = app->GetLocations();
    ASSERT_TRUE(regions && !regions->empty());
    service.control("POST", "/control/region-link", {{"alpha3code", regions->front().Alpha3}, {"link", kGoodLink}});
    auto cs = app->AddCustomServer("Own", kGoodLink);
    ASSERT_TRUE(cs);

    std::mutex mu;
    std::map<int, int> answers;  // id -> how often answered
    Dispatcher d([&](const std::string& line) {
        auto j = nlohmann::json::parse(line);
        if (j.contains("id")) {
            std::lock_guard lock(mu);
            ++answers[j["id"].get<int>()];
        }
    });
    bindApp(d, *app);
    shell.onEmit = [&](std::string_view) {};

    const std::string region = std::to_string(regions->front().ID);
    const std::string calls[] = {
        R"("Connect","args":[)" + region + "]",
        R"("ConnectCustomServer","args":[")" + cs->ID + "\"]",
        R"("Disconnect","args":[])",
        R"("GetVPNStatus","args":[])",
        R"("SetSelectedLocationID","args":[3])",
        R"("SelectCustomServer","args":[")" + cs->ID + "\"]",
        R"("GetSelectedLocationName","args":[])",
        R"("SetKillSwitch","args":[true])",
        R"("GetVPNStatus","args":[])",
        R"("CheckForUpdate","args":[])",
    };
    const int rounds = 4;
    int id = 0;
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                for (const auto& c : calls) {
                    int mine;
                    {
                        std::lock_guard lock(mu);
                        mine = ++id;
                    }
                    (void)t;
                    d.handle(R"({"id":)" + std::to_string(mine) + R"(,"method":)" + c + "}");
                }
            }
        });
    }
    for (auto& s : senders) s.join();
    d.wait();
    // A connect task may not even have begun yet on a loaded machine: let all of them end,
    // then the last word is a disconnect.
    sleeper.stop();
    app->stop();
    app->Disconnect();
    EXPECT_EQ(app->GetVPNStatus().State, "disconnected");

    std::lock_guard lock(mu);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(2 * rounds * std::size(calls)));
    for (const auto& [k, n] : answers) EXPECT_EQ(n, 1) << "id " << k;
}

}  // namespace
}  // namespace nuo::app::testing

namespace nuo::app::testing {
namespace {

// Rapid kill-switch toggles from several page calls while connected: once they settle, the
// stored choice, the tunnel's filters and the last choice made agree.
TEST_F(AppFixture, KillSwitchTogglesSettleOnTheLastChoice) {
    start();
    auto cs = app->AddCustomServer("Own", kGoodLink);
    ASSERT_TRUE(cs);
    ASSERT_TRUE(app->ConnectCustomServer(cs->ID).ok());
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Connected"));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::thread> pages;
        for (int t = 0; t < 4; ++t) {
            pages.emplace_back([&, t] {
                for (int i = 0; i < 8; ++i) app->SetKillSwitch((i + t + round) % 2 == 0);
            });
        }
        for (auto& p : pages) p.join();
        ASSERT_EQ(parts.platform->killSwitchOn.load(), app->GetKillSwitch());
        ASSERT_EQ(store->KillSwitch(), app->GetKillSwitch());
    }
    ASSERT_TRUE(app->Disconnect().ok());
    EXPECT_FALSE(parts.platform->killSwitchOn.load());
}

}  // namespace
}  // namespace nuo::app::testing
