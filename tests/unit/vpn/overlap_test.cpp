// Connects, disconnects and watchers that overlap.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/env.h"
#include "vpn/manager.h"

namespace nuo::vpn {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::eventually;
using testing::kLink;

// Checks the fakes as they stand at the moment of the call and does not wait, so a caller whose
// clean-up may still be running has to wait for it first.
void expectNothingLeft(Env& env) {
    EXPECT_EQ(env.fake->processes().running(), 0);
    EXPECT_FALSE(env.fake->routes().up());
    EXPECT_FALSE(env.fake->firewall().killSwitchOn());
    EXPECT_FALSE(env.fake->firewall().permitsPresent());
}

// Each row stops or catches Connect at a different stage on a second thread, then disconnects from
// the test thread. Whatever the stage, processes, routes, kill switch and permits must all be gone
// afterwards.
TEST(ManagerOverlap, DisconnectWhileConnectingLeavesNothingBehind) {
    struct Row {
        const char* where;
        std::function<void(Env&, std::shared_future<void> disconnected)> arrange;
        const char* reachedEvent;  // the connect is held once this event has happened
    };
    // The first two rows stall a wait that would otherwise last 20s. The third blocks inside the
    // adapter configuration until Disconnect has returned, so Disconnect must not wait for the
    // connect to finish. The last row holds nothing back, which is why its connect may also
    // succeed.
    const Row rows[] = {
        {"waiting for the SOCKS port", [](Env& e, auto) { e.fake->processes().setXrayMode("silent"); }, "start xray"},
        {"waiting for the adapter", [](Env& e, auto) { e.fake->processes().setTunMode("never"); }, "start tun2socks"},
        {"configuring the adapter",
         [](Env& e, std::shared_future<void> disconnected) {
             // The hook keeps its own copy of the shared future, as it runs later on the
             // connecting thread.
             e.fake->adapter().onConfigure = [disconnected] { disconnected.wait(); };
         },
         "configureTUNBatch NUO-VPN-TUN 10.0.85.2/24 gw 10.0.85.1 dns 1.1.1.1 8.8.8.8"},
        {"setting up the routes (kill switch wanted)",
         [](Env& e, std::shared_future<void>) { e.fake->routes().gatewayResult = GatewayInfo{"192.168.1.1", 7}; },
         "setupRoutesBatch 203.0.113.10 192.168.1.1 7 42 10.0.85.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        Env env;
        env.opts.socksWaitTimeout = 20s;  // the cancelled wait must not run to its end
        env.opts.tunWaitTimeout = 20s;
        std::promise<void> disconnected;
        std::shared_future<void> done = disconnected.get_future().share();
        row.arrange(env, done);
        Manager& m = env.manager();
        m.SetKillSwitch(true);

        auto started = std::chrono::steady_clock::now();
        std::future<Error> connect = std::async(std::launch::async, [&] { return m.Connect(kLink, "Test"); });
        // Without this wait Disconnect could run before Connect had begun, and there would be
        // nothing to cancel.
        ASSERT_TRUE(eventually([&] { return env.fake->count(row.reachedEvent) == 1; }));
        EXPECT_TRUE(m.Disconnect().ok());
        // Must come before connect.get(): in the adapter row the connect cannot return until this
        // is set.
        disconnected.set_value();
        Error result = connect.get();
        // 5s is far below the 20s timeouts, so a wait that ignored the cancellation fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

        // The connect either finished first (and the disconnect took it down) or gave up.
        if (!result.ok()) {
            EXPECT_EQ(result.text(), "connection cancelled");
        }
        EXPECT_EQ(m.Status().State, "disconnected");
        EXPECT_EQ(m.Status().ServerName, "");
        ASSERT_TRUE(eventually([&] { return env.fake->processes().running() == 0; }, 3s));
        // Leaves time for a late step of the connect to show up before the final check.
        std::this_thread::sleep_for(50ms);
        expectNothingLeft(env);
    }
}

TEST(ManagerOverlap, ReconnectRightAfterDisconnectKeepsTheNewConnection) {
    Env env;
    Manager& m = env.manager();
    m.SetKillSwitch(true);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(m.Connect(kLink, "Test").ok());
        ASSERT_TRUE(m.Disconnect().ok());
        // The old watcher wakes now, while the next connect runs.
        ASSERT_TRUE(m.Connect(kLink, "Test").ok());
        // Long enough for a leftover watcher to act; if it took the new connection for its own,
        // the state, processes or routes below would change.
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(m.Status().State, "connected");
        EXPECT_EQ(m.Status().Error, "");
        EXPECT_EQ(env.fake->processes().running(), 2);
        EXPECT_TRUE(env.fake->routes().up());
        EXPECT_TRUE(env.fake->firewall().killSwitchOn());
        ASSERT_TRUE(m.Disconnect().ok());
        // Checked without waiting, so Disconnect must have finished its clean-up by the time it
        // returns.
        expectNothingLeft(env);
    }
}

TEST(ManagerOverlap, ConnectDuringACancelledConnectWaitsForItsCleanup) {
    Env env;
    env.opts.socksWaitTimeout = 20s;
    env.fake->processes().setXrayMode("silent");
    Manager& m = env.manager();
    std::future<Error> first = std::async(std::launch::async, [&] { return m.Connect(kLink, "First"); });
    ASSERT_TRUE(eventually([&] { return env.fake->count("start xray") == 1; }));
    ASSERT_TRUE(m.Disconnect().ok());
    // The first xray has already started in silent mode, so this only affects the one the second
    // connect starts.
    env.fake->processes().setXrayMode("listen");
    Error second = m.Connect(kLink, "Second");
    EXPECT_TRUE(second.ok()) << second.text();
    // Only one outcome is possible here, as a silent xray never lets the first connect past the
    // SOCKS wait.
    EXPECT_EQ(first.get().text(), "connection cancelled");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m.Status().State, "connected");
    EXPECT_EQ(m.Status().ServerName, "Second");
    // One xray and one tun2socks; a third process would be left over from the first connect.
    EXPECT_EQ(env.fake->processes().running(), 2);
    EXPECT_TRUE(env.fake->routes().up());
}

TEST(ManagerOverlap, KillSwitchChoicesTakeEffectInTheOrderMade) {
    Env env;
    Manager& m = env.manager();
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the enabling call inside the firewall until the test releases it, which keeps the
    // first choice unfinished while the second is made.
    env.fake->firewall().onEnableKillSwitch = [released] { released.wait(); };

    // The user switches on, and off again while the filters are still going on.
    std::future<void> on = std::async(std::launch::async, [&] { m.SetKillSwitch(true); });
    const std::string enable = "firewall block 203.0.113.10";
    ASSERT_TRUE(eventually([&] { return env.fake->count(enable) == 1; }));
    // Runs on its own thread because the call may block until the earlier choice is done, and that
    // one is released only further down.
    std::future<void> off = std::async(std::launch::async, [&] { m.SetKillSwitch(false); });
    std::this_thread::sleep_for(100ms);  // room for the later choice to overtake the earlier one
    release.set_value();
    on.get();
    off.get();
    EXPECT_FALSE(env.fake->firewall().killSwitchOn());
    // The final state must come from the later choice: had it overtaken the first, the block would
    // have been applied last.
    EXPECT_EQ(env.fake->events().back(), "firewall permits");
    ASSERT_TRUE(m.Disconnect().ok());
}

TEST(ManagerOverlap, StatusAndKillSwitchCallsRunAlongsideAConnect) {
    Env env;
    // The calls beside it slow each connect down; on a loaded machine under a sanitizer the short
    // waits of the other tests are not enough.
    env.opts.socksWaitTimeout = 10s;
    env.opts.tunWaitTimeout = 10s;
    Manager& m = env.manager();
    // Stopped and joined however the test ends, also by a failed assertion.
    std::jthread reader([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            (void)m.Status();
            // Keeps asking for the kill switch during the disconnects as well, yet the last check
            // expects it off once the connection is down.
            m.SetKillSwitch(true);
        }
    });
    for (int i = 0; i < 3; ++i) {
        const Error connected = m.Connect(kLink, "Test");
        ASSERT_TRUE(connected.ok()) << connected.text();
        ASSERT_TRUE(m.Disconnect().ok());
    }
    reader.request_stop();
    // Joined before the check so that no SetKillSwitch call is still running while the firewall is
    // inspected.
    reader.join();
    expectNothingLeft(env);
}

}  // namespace
}  // namespace nuo::vpn
