// A tunnel program that ends on its own: the kill switch's block held, the automatic reconnect with
// its waits and countdown, and how the user's Disconnect, Connect and kill-switch choice end them;
// and every state the tunnel passes through as its listener hears it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "support/env.h"
#include "vpn/manager.h"

namespace nuo::vpn {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::eventually;
using testing::kLink;

// What the manager told its listener: every status, in order.
class Heard {
public:
    Heard() = default;
    Heard(const Heard&) = delete;
    Heard& operator=(const Heard&) = delete;
    // Detached before it goes: the manager tells its listener after a clean-up, which may be
    // later than the test's last look.
    ~Heard() {
        if (manager_) manager_->setStateListener(nullptr);
    }
    void attach(Manager& m) {
        manager_ = &m;
        m.setStateListener([this](const VPNStatus& s) {
            std::lock_guard lock(mu_);
            all_.push_back(s);
        });
    }
    std::vector<VPNStatus> all() {
        std::lock_guard lock(mu_);
        return all_;
    }
    // What is told from here on is what steps() answers.
    void mark() {
        std::lock_guard lock(mu_);
        from_ = all_.size();
    }
    // "state/tries/blocked" of each since the mark, e.g. "reconnecting/5/1", one per transition.
    std::vector<std::string> each() {
        std::vector<VPNStatus> told;
        {
            std::lock_guard lock(mu_);
            told.assign(all_.begin() + static_cast<long>(from_), all_.end());
        }
        std::vector<std::string> out;
        for (const auto& s : told)
            out.push_back(s.State + "/" + std::to_string(s.ReconnectTriesLeft) + "/" + (s.Blocked ? "1" : "0"));
        return out;
    }
    // The same as the page sees them: a transition that shows as the one before it (the phases of
    // a connect) is the same step.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (auto& step : each())
            if (out.empty() || out.back() != step) out.push_back(std::move(step));
        return out;
    }

private:
    Manager* manager_ = nullptr;
    std::mutex mu_;
    std::vector<VPNStatus> all_;
    size_t from_ = 0;
};

// Events after the first `mark` ones.
std::vector<std::string> since(Env& env, size_t mark) {
    auto e = env.fake->events();
    return {e.begin() + static_cast<long>(std::min(mark, e.size())), e.end()};
}

bool unblocked(const std::vector<std::string>& events) {
    for (const auto& e : events)
        if (e == "firewall reset" || e == "firewall empty" || e == "firewall permits") return true;
    return false;
}

// Waits long enough for a loaded machine (the sanitizers, parallel tests); the failures these
// tests need come from the fake platform, never from a wait that runs out.
Env& patient(Env& env) {
    env.opts.socksWaitTimeout = 10s;
    env.opts.tunWaitTimeout = 10s;
    return env;
}

// Connects with the given choices, then ends `program` as if it had crashed; answers the number
// of platform events before the drop. `heard` is marked just before the drop.
size_t connectAndDrop(Env& env, bool killSwitch, bool autoReconnect, const std::string& program = "xray",
                      Heard* heard = nullptr) {
    Manager& m = env.manager();
    m.SetKillSwitch(killSwitch);
    m.SetAutoReconnect(autoReconnect);
    Error err = m.Connect(kLink, "Test");
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(env.fake->firewall().killSwitchOn(), killSwitch);
    if (heard) heard->mark();
    const size_t mark = env.fake->events().size();
    const int flushes = env.fake->count("flushDNSCache");
    env.fake->processes().crash(program);
    EXPECT_TRUE(eventually([&] { return m.Status().State != "connected" && env.fake->processes().running() == 0; }));
    EXPECT_TRUE(eventually([&] { return env.fake->count("flushDNSCache") == flushes + 1; }));  // the drop's clean-up ran
    return mark;
}

TEST(ManagerDrop, KillSwitchHoldsItsBlockUntilDisconnectOrTurnedOff) {
    struct Row {
        std::string program;
        bool killSwitch;
        const char* end;  // how the block ends: "disconnect" or "switch off"
    };
    for (const Row& row : {Row{"xray", true, "disconnect"}, Row{"tun2socks", true, "switch off"},
                           Row{"xray", false, "disconnect"}}) {
        SCOPED_TRACE(row.program + (row.killSwitch ? " with kill switch, " : " without, ") + row.end);
        Env env;
        patient(env);
        Manager& m = env.manager();
        Heard heard;
        heard.attach(m);
        const size_t mark = connectAndDrop(env, row.killSwitch, false, row.program, &heard);

        VPNStatus s = m.Status();
        EXPECT_EQ(s.State, "error");
        EXPECT_EQ(s.Error, row.program + " process exited unexpectedly");
        EXPECT_EQ(s.Blocked, row.killSwitch);
        EXPECT_EQ(s.ReconnectTriesLeft, 0);
        // The listener hears of the drop once its clean-up is done.
        EXPECT_TRUE(eventually([&] { return !heard.steps().empty(); }));
        EXPECT_EQ(heard.steps(), std::vector<std::string>{std::string("error/0/") + (row.killSwitch ? "1" : "0")});
        EXPECT_FALSE(env.fake->routes().up());
        // The block with its permits (server, programs) stays exactly when the kill switch is on.
        EXPECT_EQ(env.fake->firewall().killSwitchOn(), row.killSwitch);
        EXPECT_EQ(env.fake->firewall().permitsPresent(), row.killSwitch);
        EXPECT_EQ(unblocked(since(env, mark)), !row.killSwitch);
        // The tunnel's resolvers stay while the block holds: nothing asks the network's own.
        EXPECT_EQ(std::ranges::count(since(env, mark), std::string("restoreDNS")), row.killSwitch ? 0 : 1);

        if (std::string(row.end) == "disconnect") ASSERT_TRUE(m.Disconnect().ok());
        else m.SetKillSwitch(false);
        EXPECT_FALSE(env.fake->firewall().killSwitchOn());
        EXPECT_FALSE(m.Status().Blocked);
        EXPECT_EQ(m.Status().State, std::string(row.end) == "disconnect" ? "disconnected" : "error");
        EXPECT_EQ(std::ranges::count(since(env, mark), std::string("restoreDNS")), 1);
    }
}

// With the kill switch on nothing leaves in the clear from the moment the user asks to connect:
// the block goes in before the programs start, and a connect that fails keeps it, as a drop does.
TEST(ManagerDrop, FailedConnectWithTheKillSwitchKeepsTheBlockFromItsStart) {
    Env env;
    patient(env);
    Manager& m = env.manager();
    m.SetKillSwitch(true);
    env.fake->adapter().configureError = Error("set IP address: denied");
    EXPECT_FALSE(m.Connect(kLink, "Test").ok());
    const auto events = env.fake->events();
    const auto block = std::ranges::find(events, std::string("firewall block 203.0.113.10"));
    const auto start = std::ranges::find(events, std::string("start xray"));
    ASSERT_NE(block, events.end());
    EXPECT_LT(block, start);
    EXPECT_FALSE(unblocked(std::vector<std::string>(block, events.end())));
    EXPECT_EQ(m.Status().State, "error");
    EXPECT_TRUE(m.Status().Blocked);
    EXPECT_TRUE(env.fake->firewall().killSwitchOn());
    EXPECT_EQ(env.fake->processes().running(), 0);
    // Resolvers set by the failed connect stay pointed at the tunnel's until the block goes.
    EXPECT_EQ(std::ranges::count(std::vector<std::string>(start, events.end()), std::string("restoreDNS")), 0);

    ASSERT_TRUE(m.Disconnect().ok());
    EXPECT_FALSE(env.fake->firewall().permitsPresent());
    EXPECT_EQ(std::ranges::count(since(env, events.size()), std::string("restoreDNS")), 1);
    EXPECT_EQ(m.Status().State, "disconnected");
}

TEST(ManagerDrop, NewConnectStartsBehindTheHeldBlock) {
    std::promise<void> reached, release;  // outlive the manager's threads
    Env env;
    patient(env);
    Manager& m = env.manager();
    const size_t mark = connectAndDrop(env, true, false);
    ASSERT_TRUE(m.Status().Blocked);

    // Held inside the connect: the block is still in force, nothing of it was cleaned away.
    auto released = release.get_future().share();
    env.fake->adapter().onConfigure = [&] {
        reached.set_value();
        released.wait();
    };
    std::future<Error> connect = std::async(std::launch::async, [&] { return m.Connect(kLink, "Again"); });
    ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(env.fake->firewall().killSwitchOn());
    EXPECT_TRUE(m.Status().Blocked);
    EXPECT_EQ(m.Status().State, "connecting");
    release.set_value();
    ASSERT_TRUE(connect.get().ok());
    env.fake->adapter().onConfigure = nullptr;

    const auto after = since(env, mark);
    EXPECT_FALSE(unblocked(after));
    EXPECT_EQ(std::count(after.begin(), after.end(), "cleanupStaleStateKeepingKillSwitch"), 1);
    // The held block is rendered again for the new adapter (and with the tunnel's resolvers once
    // it is up), never lifted on the way.
    EXPECT_GE(std::count(after.begin(), after.end(), "firewall block 203.0.113.10"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "cleanupStaleState"), 0);
    EXPECT_EQ(m.Status().State, "connected");
    EXPECT_FALSE(m.Status().Blocked);
    EXPECT_TRUE(env.fake->firewall().killSwitchOn());
    EXPECT_EQ(env.fake->processes().running(), 2);

    // The next drop without a block in the way, and a failing connect: the block stays.
    ASSERT_TRUE(m.Disconnect().ok());
    connectAndDrop(env, true, false);
    env.fake->processes().startXrayError = Error("exec format error");
    EXPECT_FALSE(m.Connect(kLink, "Again").ok());
    EXPECT_TRUE(env.fake->firewall().killSwitchOn());
    EXPECT_TRUE(m.Status().Blocked);
}

TEST(ManagerDrop, DropWhileTheKillSwitchGoesOnKeepsTheBlock) {
    std::promise<void> release;  // outlives the manager's threads
    Env env;
    patient(env);
    Manager& m = env.manager();
    m.SetAutoReconnect(false);
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    auto released = release.get_future().share();
    env.fake->firewall().onEnableKillSwitch = [released] { released.wait(); };
    std::future<void> on = std::async(std::launch::async, [&] { m.SetKillSwitch(true); });
    ASSERT_TRUE(eventually([&] { return env.fake->count("start xray") == 1 && !env.fake->events().empty() &&
                                        env.fake->events().back().starts_with("firewall block"); }));
    env.fake->processes().crash("xray");
    ASSERT_TRUE(eventually([&] { return m.Status().State == "error"; }));
    release.set_value();
    on.get();
    EXPECT_TRUE(m.Status().Blocked);
    EXPECT_TRUE(env.fake->firewall().killSwitchOn());
    ASSERT_TRUE(m.Disconnect().ok());
    EXPECT_FALSE(env.fake->firewall().killSwitchOn());
}

// One row per outcome: how many attempts fail before one succeeds (5: all fail, it gives up).
TEST(ManagerReconnect, WaitsOneTwoFourEightSixteenSecondsAndCountsDown) {
    struct Row {
        int failures;
        bool killSwitch;
    };
    for (const Row& row : {Row{2, true}, Row{5, true}, Row{0, false}}) {
        SCOPED_TRACE(std::to_string(row.failures) + " failures, kill switch " + (row.killSwitch ? "on" : "off"));
        Env env;
        patient(env);
        Manager& m = env.manager();
        Heard heard;
        heard.attach(m);
        const size_t mark = connectAndDrop(env, row.killSwitch, true, "xray", &heard);
        const std::string blocked = row.killSwitch ? "1" : "0";
        EXPECT_EQ(m.Status().State, "reconnecting");
        EXPECT_EQ(m.Status().Error, "xray process exited unexpectedly");
        EXPECT_EQ(m.Status().Blocked, row.killSwitch);
        if (row.failures > 0) env.fake->processes().startXrayError = Error("boom");

        const std::chrono::milliseconds waits[] = {1s, 2s, 4s, 8s, 16s};
        std::vector<std::string> want{"reconnecting/5/" + blocked};
        const int attempts = std::min(row.failures + 1, 5);
        for (int i = 0; i < attempts; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(eventually([&] { return m.Status().ReconnectTriesLeft == 5 - i; }));
            const int starts = env.fake->count("start xray");
            env.clock.advance(waits[i] - 1ms);
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(env.fake->count("start xray"), starts) << "attempt before its wait was over";
            EXPECT_EQ(m.Status().State, "reconnecting");
            if (i + 1 == row.failures + 1) env.fake->processes().startXrayError = Error();
            env.clock.advance(1ms);
            ASSERT_TRUE(eventually([&] { return env.fake->count("start xray") == starts + 1; }));
            if (i < row.failures && i < 4) want.push_back("reconnecting/" + std::to_string(4 - i) + "/" + blocked);
        }
        if (row.failures >= 5) {
            want.push_back("error/0/" + blocked);
            ASSERT_TRUE(eventually([&] { return m.Status().State == "error"; }));
            EXPECT_EQ(m.Status().Error, "Reconnect failed: Failed to start xray: boom");
            EXPECT_EQ(m.Status().Blocked, row.killSwitch);
            EXPECT_EQ(env.fake->firewall().killSwitchOn(), row.killSwitch);
            env.clock.advance(60s);
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(env.fake->count("start xray"), 6);
        } else {
            want.push_back("connected/0/0");
            ASSERT_TRUE(eventually([&] { return m.Status().State == "connected"; }));
            EXPECT_EQ(m.Status().Error, "");
            EXPECT_EQ(m.Status().ServerName, "Test");
            EXPECT_FALSE(m.Status().Blocked);
            EXPECT_EQ(env.fake->firewall().killSwitchOn(), row.killSwitch);
            EXPECT_TRUE(env.fake->routes().up());
            EXPECT_EQ(env.fake->processes().running(), 2);
        }
        ASSERT_TRUE(eventually([&] { return heard.steps().size() == want.size(); }));
        EXPECT_EQ(heard.steps(), want);
        // The block was never lifted in between; the link never shows.
        EXPECT_EQ(unblocked(since(env, mark)), !row.killSwitch);
        for (const auto& s : heard.all()) EXPECT_EQ(s.Error.find("vless://"), std::string::npos);
        ASSERT_TRUE(m.Disconnect().ok());
        EXPECT_FALSE(env.fake->firewall().killSwitchOn());
    }
}

TEST(ManagerReconnect, DisconnectOrConnectOfTheUserEndsItAtOnce) {
    struct Row {
        const char* what;
        bool duringAttempt;  // else during a wait
        bool userConnects;   // else the user disconnects
    };
    for (const Row& row : {Row{"disconnect while waiting", false, false}, Row{"disconnect during an attempt", true, false},
                           Row{"connect while waiting", false, true}, Row{"connect during an attempt", true, true}}) {
        SCOPED_TRACE(row.what);
        std::promise<void> reached, release;  // outlive the manager's threads
        auto released = release.get_future().share();
        Env env;
        patient(env);
        Manager& m = env.manager();
        connectAndDrop(env, true, true);
        if (row.duringAttempt) {
            env.fake->adapter().onConfigure = [&, first = std::make_shared<std::once_flag>()] {
                std::call_once(*first, [&] { reached.set_value(); });
                released.wait();
            };
            env.clock.advance(1s);
            ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
            EXPECT_EQ(m.Status().State, "reconnecting");
            EXPECT_EQ(m.Status().ReconnectTriesLeft, 5);
        }
        const int starts = env.fake->count("start xray");
        if (row.userConnects) {
            std::future<Error> connect = std::async(std::launch::async, [&] { return m.Connect(kLink, "Mine"); });
            std::this_thread::sleep_for(50ms);
            release.set_value();
            ASSERT_TRUE(connect.get().ok());
            env.fake->adapter().onConfigure = nullptr;
            EXPECT_EQ(m.Status().State, "connected");
            EXPECT_EQ(m.Status().ServerName, "Mine");
            EXPECT_TRUE(env.fake->firewall().killSwitchOn());  // the new connection's own
        } else {
            ASSERT_TRUE(m.Disconnect().ok());
            release.set_value();
            EXPECT_EQ(m.Status().State, "disconnected");
            EXPECT_EQ(m.Status().ReconnectTriesLeft, 0);
            EXPECT_FALSE(m.Status().Blocked);
            ASSERT_TRUE(eventually([&] { return env.fake->processes().running() == 0; }));
            EXPECT_FALSE(env.fake->firewall().killSwitchOn());
            EXPECT_FALSE(env.fake->routes().up());
        }
        // No attempt of the loop follows.
        env.clock.advance(60s);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(env.fake->count("start xray"), starts + (row.userConnects ? 1 : 0));
        ASSERT_TRUE(m.Disconnect().ok());
    }
}

TEST(ManagerReconnect, KillSwitchTurnedOffWhileWaitingLiftsTheBlockAndGoesOn) {
    Env env;
    patient(env);
    Manager& m = env.manager();
    connectAndDrop(env, true, true);
    ASSERT_TRUE(m.Status().Blocked);
    m.SetKillSwitch(false);
    EXPECT_FALSE(env.fake->firewall().killSwitchOn());
    EXPECT_FALSE(m.Status().Blocked);
    EXPECT_EQ(m.Status().State, "reconnecting");
    const int enables = env.fake->count("firewall block 203.0.113.10");
    env.clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return m.Status().State == "connected"; }));
    EXPECT_FALSE(env.fake->firewall().killSwitchOn());
    EXPECT_EQ(env.fake->count("firewall block 203.0.113.10"), enables);
}

TEST(ManagerReconnect, ListenerIsNotCalledOnceReplaced) {
    Env env;
    patient(env);
    Manager& m = env.manager();
    Heard heard;
    heard.attach(m);
    m.setStateListener(nullptr);
    connectAndDrop(env, false, true);
    env.clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return m.Status().State == "connected"; }));
    EXPECT_TRUE(heard.all().empty());
}


std::vector<std::string> repeated(int n, const std::string& step) { return std::vector<std::string>(n, step); }

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One status per transition, in the order the state took them, and told before the call that made
// the change returns: a connect's six phases (starting, programs, adapter, routes, kill switch,
// check) and its outcome, a disconnect's two steps, a drop and every step of the reconnect.
TEST(ManagerStates, TheListenerHearsEveryTransitionInOrder) {
    struct Row {
        const char* what;
        std::function<void(Env&, Heard&)> act;
        std::vector<std::string> want;  // heard when `act` returns, or (`later`) soon after
        bool later = false;
    };
    const Row rows[] = {
        {"connect, then disconnect",
         [](Env& env, Heard& heard) {
             ASSERT_TRUE(env.manager().Connect(kLink, "Test").ok());
             EXPECT_EQ(heard.each(), repeated(6, "connecting/0/0") + std::vector<std::string>{"connected/0/0"});
             for (const auto& s : heard.all()) EXPECT_EQ(s.ServerName, "Test");
             EXPECT_EQ(heard.all().back().ServerIP, "203.0.113.10");
             ASSERT_TRUE(env.manager().Disconnect().ok());
             EXPECT_EQ(heard.all().back().ServerName, "");
         },
         repeated(6, "connecting/0/0") + std::vector<std::string>{"connected/0/0", "disconnecting/0/0", "disconnected/0/0"}},
        {"a connect that fails when its first program starts",
         [](Env& env, Heard&) {
             env.fake->processes().startXrayError = Error("boom");
             EXPECT_FALSE(env.manager().Connect(kLink, "Test").ok());
         },
         {"connecting/0/0", "connecting/0/0", "error/0/0"}},
        {"a disconnect that overtakes a connect waiting for its adapter",
         [](Env& env, Heard&) {
             env.fake->processes().setTunMode("never");
             auto connect = std::async(std::launch::async, [&] { return env.manager().Connect(kLink, "Test"); });
             ASSERT_TRUE(eventually([&] { return env.fake->count("start tun2socks") == 1; }));
             ASSERT_TRUE(env.manager().Disconnect().ok());
             EXPECT_TRUE(isCancelled(connect.get()));
         },
         repeated(2, "connecting/0/0") + std::vector<std::string>{"disconnecting/0/0", "disconnected/0/0"}},
        {"the kill switch turned off after a drop lifts the block",
         [](Env& env, Heard& heard) {
             connectAndDrop(env, true, false, "xray", &heard);
             env.manager().SetKillSwitch(false);
         },
         {"error/0/1", "error/0/0"}},
        {"a drop, a failed reconnect attempt, and one that succeeds",
         [](Env& env, Heard& heard) {
             connectAndDrop(env, true, true, "xray", &heard);
             env.fake->processes().startXrayError = Error("boom");
             env.clock.advance(1s);
             ASSERT_TRUE(eventually([&] { return env.manager().Status().ReconnectTriesLeft == 4; }));
             env.fake->processes().startXrayError = Error();
             env.clock.advance(2s);
         },
         // The drop, then attempt 1's start and programs; its wait, then attempt 2's six phases.
         repeated(3, "reconnecting/5/1") + repeated(7, "reconnecting/4/1") + std::vector<std::string>{"connected/0/0"},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Env env;
        patient(env);
        Heard heard;
        heard.attach(env.manager());
        row.act(env, heard);
        if (row.later) {
            EXPECT_TRUE(eventually([&] { return heard.each().size() >= row.want.size(); }));
        }
        EXPECT_EQ(heard.each(), row.want);
        // Nothing more is told once the tunnel has settled.
        EXPECT_EQ(heard.each().size(), row.want.size());
        heard.attach(env.manager());  // detached before the manager goes
    }
}

}  // namespace
}  // namespace nuo::vpn
