// While connected, the routes that bypass the tunnel follow the physical default gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/env.h"
#include "vpn/manager.h"

namespace nuo::vpn {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::eventually;
using testing::kLink;

const std::string kServer = "203.0.113.10";

int countPrefix(const std::vector<std::string>& events, const std::string& prefix) {
    return static_cast<int>(std::ranges::count_if(events, [&](const auto& e) { return e.starts_with(prefix); }));
}

std::vector<std::string> routeCalls(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.starts_with("nativeAddRoute") || (e.starts_with("nativeDeleteRoute") && !e.ends_with(" if 0")))
            out.push_back(e);
    return out;
}

// The routes a move from one gateway to another makes, each new one before its old one.
std::vector<std::string> moveCalls(const GatewayInfo& from, const GatewayInfo& to) {
    std::vector<std::string> out;
    const std::vector<std::tuple<std::string, int, int>> routes = {
        {kServer, 32, 5}, {"10.0.0.0", 8, 15}, {"172.16.0.0", 12, 15}, {"192.168.0.0", 16, 15}};
    for (const auto& [dst, len, metric] : routes) {
        const std::string route = dst + "/" + std::to_string(len);
        out.push_back("nativeAddRoute " + route + " via " + to.IP + " if " + std::to_string(to.IfIndex) + " metric " +
                      std::to_string(metric));
        out.push_back("nativeDeleteRoute " + route + " via " + from.IP + " if " + std::to_string(from.IfIndex));
    }
    return out;
}

// The routes put back through an unchanged gateway (existing ones count as added).
std::vector<std::string> restoreCalls(const GatewayInfo& gw) {
    std::vector<std::string> out;
    for (const auto& call : moveCalls(gw, gw))
        if (call.starts_with("nativeAddRoute")) out.push_back(call);
    return out;
}

class NetworkChange : public ::testing::Test {
protected:
    void SetUp() override {
        const Error err = env.manager().Connect(kLink, "Frankfurt");
        ASSERT_TRUE(err.ok()) << err.text();
        // The first look, right after the watch started, finds the gateway of the connect.
        settle();
        expectRouteCalls(restoreCalls(connected));
    }

    // The route calls since the last check are `want`; waits for that many of them first.
    void expectRouteCalls(const std::vector<std::string>& want) {
        auto since = [&] {
            auto events = env.fake->events();
            events.erase(events.begin(), events.begin() + static_cast<long>(std::min(seen_, events.size())));
            return events;
        };
        (void)eventually([&] { return routeCalls(since()).size() >= want.size(); });
        std::this_thread::sleep_for(20ms);
        const auto events = since();
        seen_ += events.size();
        EXPECT_EQ(routeCalls(events), want);
    }

    // Lets the follower's quiet period pass and waits until it has looked the gateway up.
    void settle() {
        const int before = countPrefix(env.fake->events(), "getPhysicalGateway");
        env.clock.waitForSleepers(2);  // the traffic poller and the follower
        env.clock.advance(env.opts.networkSettle);
        ASSERT_TRUE(eventually([&] { return countPrefix(env.fake->events(), "getPhysicalGateway") > before; }));
    }

    void change(Result<GatewayInfo> gw) {
        env.fake->routes().setPhysicalGateway(std::move(gw));
        env.fake->routes().notifyChange();
        settle();
    }

    std::string cleanupRoutes() {
        for (const auto& e : env.fake->events())
            if (e.starts_with("removeRoutesBatch")) return e;
        return "";
    }

    Env env;
    const GatewayInfo connected{"192.168.1.1", 7};

private:
    size_t seen_ = 0;
};

TEST_F(NetworkChange, TheServerRouteFollowsTheGatewayOrItsInterface) {
    struct Row {
        const char* what;
        GatewayInfo gateway;
    };
    const std::vector<Row> rows = {
        {"new gateway", {"192.168.1.254", 7}},
        {"same gateway through another interface", {"192.168.1.254", 9}},
        {"back to the first one", connected},
    };
    GatewayInfo previous = connected;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const int looks = countPrefix(env.fake->events(), "getPhysicalGateway skipping 42");
        change(row.gateway);
        expectRouteCalls(moveCalls(previous, row.gateway));
        // The lookup skipped the adapter and refreshed the cache.
        EXPECT_EQ(countPrefix(env.fake->events(), "getPhysicalGateway skipping 42"), looks + 1);
        EXPECT_EQ(env.manager().getCachedGatewayInfo().value(), row.gateway);
        EXPECT_EQ(env.manager().Status().State, "connected");
        previous = row.gateway;
    }
    EXPECT_EQ(countPrefix(env.fake->events(), "getGatewayInfoNative"), 1);  // the connect's own only
    env.fake->routes().setPhysicalGateway(GatewayInfo{"10.9.9.1", 3});  // the clean-up uses the last gateway moved to
    ASSERT_TRUE(env.manager().Disconnect().ok());
    EXPECT_EQ(cleanupRoutes(), "removeRoutesBatch 203.0.113.10 192.168.1.1 7 42 10.0.85.1");
}

TEST_F(NetworkChange, SameGatewayMovesNothingAndNoGatewayWaitsForTheNetwork) {
    change(connected);
    expectRouteCalls(restoreCalls(connected));  // nothing moves; what a link flap took comes back
    change(fail("no default route found"));
    expectRouteCalls({});
    EXPECT_EQ(env.manager().Status().State, "connected");
    // The gateway of the lost network is not kept for the next connect.
    env.fake->routes().gatewayResult = GatewayInfo{"10.1.1.1", 4};
    EXPECT_EQ(env.manager().getCachedGatewayInfo().value(), (GatewayInfo{"10.1.1.1", 4}));

    const GatewayInfo back{"172.20.0.1", 11};
    change(back);
    expectRouteCalls(moveCalls(connected, back));
    ASSERT_TRUE(env.manager().Disconnect().ok());
    EXPECT_EQ(cleanupRoutes(), "removeRoutesBatch 203.0.113.10 172.20.0.1 11 42 10.0.85.1");
}

TEST_F(NetworkChange, AServerRouteThatCannotMoveEndsTheConnection) {
    env.manager().SetAutoReconnect(false);  // the reconnect after such an end is tested on its own
    env.fake->routes().setAddRouteError(Error("CreateIpForwardEntry2 failed: 0x57"));
    change(GatewayInfo{"192.168.1.254", 7});
    ASSERT_TRUE(eventually([&] { return env.manager().Status().State == "error"; }));
    EXPECT_EQ(env.manager().Status().Error,
              "Network changed: the VPN server cannot be reached through the new gateway 192.168.1.254: "
              "CreateIpForwardEntry2 failed: 0x57");
    // Only the attempt at the server route; the old one stays and the clean-up removes it.
    expectRouteCalls({"nativeAddRoute 203.0.113.10/32 via 192.168.1.254 if 7 metric 5"});
    ASSERT_TRUE(eventually([&] { return !cleanupRoutes().empty() && env.fake->processes().running() == 0; }));
    EXPECT_EQ(cleanupRoutes(), "removeRoutesBatch 203.0.113.10 192.168.1.1 7 42 10.0.85.1");
    EXPECT_FALSE(env.fake->routes().watching());
    EXPECT_EQ(env.fake->count("stopRouteWatch"), 1);
}

TEST_F(NetworkChange, TheWatchLivesAsLongAsTheConnection) {
    Manager& m = env.manager();
    EXPECT_TRUE(env.fake->routes().watching());
    ASSERT_TRUE(m.Disconnect().ok());
    EXPECT_FALSE(env.fake->routes().watching());
    // Stopped before the routes went.
    auto events = env.fake->events();
    auto stop = std::ranges::find(events, "stopRouteWatch");
    auto removed = std::ranges::find_if(events, [](const auto& e) { return e.starts_with("removeRoutesBatch"); });
    EXPECT_TRUE(stop < removed);

    // The next connection has a watch of its own, made once it is connected.
    ASSERT_TRUE(m.Connect(kLink, "Frankfurt").ok());
    events = env.fake->events();
    EXPECT_EQ(env.fake->count("watchRouteChanges"), 2);
    auto lastRoutes = std::ranges::find_if(events.rbegin(), events.rend(),
                                           [](const auto& e) { return e.starts_with("setupRoutesBatch"); });
    auto lastWatch = std::ranges::find(events.rbegin(), events.rend(), "watchRouteChanges");
    EXPECT_TRUE(lastWatch < lastRoutes);  // reversed: the watch came after the routes
    EXPECT_TRUE(env.fake->routes().watching());
}

TEST_F(NetworkChange, AMoveOvertakenByADisconnectTakesItsNewRoutesAway) {
    Manager& m = env.manager();
    std::jthread disconnect;
    std::atomic<bool> first{true};
    std::atomic<bool> started{false};  // the follower's thread made `disconnect`; the test may join it
    env.fake->routes().setOnAddRoute([&] {
        if (!first.exchange(false)) return;
        disconnect = std::jthread([&] { (void)m.Disconnect(); });
        started = true;
        ASSERT_TRUE(eventually([&] { return !cleanupRoutes().empty(); }));
    });
    const GatewayInfo moved{"192.168.1.254", 7};
    change(moved);
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    disconnect.join();
    // The clean-up removed the old gateway's routes; the follower removes those it added.
    ASSERT_TRUE(eventually([&] {
        return env.fake->count("nativeDeleteRoute 192.168.0.0/16 via 192.168.1.254 if 7") == 1;
    }));
    EXPECT_EQ(cleanupRoutes(), "removeRoutesBatch 203.0.113.10 192.168.1.1 7 42 10.0.85.1");
    EXPECT_EQ(env.fake->count("nativeDeleteRoute 203.0.113.10/32 via 192.168.1.254 if 7"), 1);
    EXPECT_EQ(m.Status().State, "disconnected");
    // A new connect waits for the follower and then goes through.
    ASSERT_TRUE(m.Connect(kLink, "Frankfurt").ok());
}

}  // namespace
}  // namespace nuo::vpn
