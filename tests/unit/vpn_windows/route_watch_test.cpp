// Network changes on Windows: what NotifyRouteChange2 is handed, the clean-up, and the gateway
// search that skips the tunnel's adapter, over a recording table.
#include <gtest/gtest.h>

#include <atomic>

#include "fake_syscalls.h"
#include "vpn/windows/route_watch.h"
#include "vpn/windows/routes.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::vpn::win::testing {
namespace {

// Each test builds a FakeSystem, runs the real code over its table, and reads back what the fake
// recorded. The two watch tests follow a registration from the call through its handle to the
// cancel, or to a refusal that leaves no handle. The gateway and move tests go through
// WindowsPlatform and compare the chosen gateway, or the exact sequence of route calls. Statuses
// and routing rows have to be set on the fake before the call that should meet them.
TEST(WindowsRouteWatch, RegistersForIPv4AndCancelsOnceOnDestruction) {
    FakeSystem fake;
    std::atomic<int> changes{0};
    auto watch = watchRouteChanges(fake.table(), [&] { ++changes; });
    ASSERT_TRUE(watch) << watch.error().text();
    EXPECT_EQ(fake.log, std::vector<std::string>{"NotifyRouteChange2 family 2 initial 0"});
    ASSERT_EQ(fake.routeNotifications.size(), 1u);
    // The handle is copied out before the reset, because the cancel empties routeNotifications and
    // the key could not be read afterwards.
    const RawHandle handle = fake.routeNotifications.begin()->first;

    fake.routeChanged();
    fake.routeChanged();
    EXPECT_EQ(changes, 2);

    // This destroys the watch but leaves the outer result in scope, so the cancel can be checked
    // inside the test.
    watch->reset();
    EXPECT_EQ(fake.calls("CancelMibChangeNotify2").size(), 1u);
    EXPECT_TRUE(fake.routeNotifications.empty());
    EXPECT_FALSE(fake.openHandles.contains(reinterpret_cast<uintptr_t>(handle)));
    // A change after the cancel must not reach the callback, which holds a reference to a local
    // counter.
    fake.routeChanged();
    EXPECT_EQ(changes, 2);
}

TEST(WindowsRouteWatch, RefusedRegistrationIsAnErrorWithNothingToCancel) {
    FakeSystem fake;
    fake.notifyStatus = 0x57;
    auto watch = watchRouteChanges(fake.table(), [] {});
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().text(), "NotifyRouteChange2 failed: 0x57");
    // No handle was given, so a cancel here would pass Windows a value it never returned.
    EXPECT_TRUE(fake.calls("CancelMibChangeNotify2").empty());
}

TEST(WindowsRouteWatch, PhysicalGatewaySkipsTheTunnelsOwnDefaultRoute) {
    FakeSystem fake;
    // While connected: the adapter's 0.0.0.0/0 (metric 0), its two halves, the physical default route.
    fake.forwardTable = {
        {kAfInet, {0, 0, 0, 0}, 0, kAfInet, {10, 0, 85, 1}, 42, 0},
        {kAfInet, {0, 0, 0, 0}, 1, kAfInet, {10, 0, 85, 1}, 42, 3},
        {kAfInet, {128, 0, 0, 0}, 1, kAfInet, {10, 0, 85, 1}, 42, 3},
        {kAfInet, {0, 0, 0, 0}, 0, kAfInet, {192, 168, 1, 1}, 7, 25},
    };
    WindowsPlatform platform(fake.table());
    EXPECT_EQ(platform.getGatewayInfoNative().value(), (GatewayInfo{"10.0.85.1", 42}));  // why the skip is needed
    // With interface 42 left out, metric 25 wins although the plain search above preferred the
    // tunnel's 0.
    EXPECT_EQ(platform.getPhysicalGateway(42).value(), (GatewayInfo{"192.168.1.1", 7}));
    // The rows left all belong to interface 42, so the search has to fail and not fall back to the
    // tunnel.
    fake.forwardTable.pop_back();
    EXPECT_EQ(platform.getPhysicalGateway(42).error().text(), "no default route found");
}

TEST(WindowsRouteWatch, MoveAddsEachNewRouteBeforeDeletingItsOldOne) {
    FakeSystem fake;
    WindowsPlatform platform(fake.table());
    // An Error tests true when it holds a failure, so ASSERT_FALSE means the move succeeded.
    ASSERT_FALSE(platform.moveBypassRoutes("203.0.113.10", {"192.168.1.1", 7}, {"10.1.1.1", 9}));
    std::vector<std::string> ops;
    size_t added = 0, deleted = 0;
    for (const auto& l : fake.log) {
        // The log has the call names in order and the rows sit in two separate lists, so each
        // entry takes the next row of its own list. This relies on the move making no calls but
        // creates and deletes.
        const RouteRow& r = l == "CreateIpForwardEntry2" ? fake.createdRoutes[added++] : fake.deletedRoutes[deleted++];
        ops.push_back(l.substr(0, 6) + " " + std::to_string(r.destination[0]) + "/" + std::to_string(r.prefixLength) +
                      " if " + std::to_string(r.interfaceIndex) + " metric " +
                      (r.metric ? std::to_string(*r.metric) : "-"));
    }
    // Creates and deletes alternate so that each destination keeps a route throughout the move.
    // The server's /32 gets metric 5 and the three private ranges get 15.
    EXPECT_EQ(ops, (std::vector<std::string>{
                       "Create 203/32 if 9 metric 5", "Delete 203/32 if 7 metric -", "Create 10/8 if 9 metric 15",
                       "Delete 10/8 if 7 metric -", "Create 172/12 if 9 metric 15", "Delete 172/12 if 7 metric -",
                       "Create 192/16 if 9 metric 15", "Delete 192/16 if 7 metric -"}));
    EXPECT_EQ(fake.createdRoutes[0].nextHop, (IPv4{10, 1, 1, 1}));
    EXPECT_EQ(fake.deletedRoutes[0].nextHop, (IPv4{192, 168, 1, 1}));

    // A server route that cannot be added changes nothing.
    FakeSystem refusing;
    refusing.createRouteDefault = 0x57;
    WindowsPlatform p2(refusing.table());
    EXPECT_EQ(p2.moveBypassRoutes("203.0.113.10", {"192.168.1.1", 7}, {"10.1.1.1", 9}).text(),
              "CreateIpForwardEntry2 failed: 0x57");
    // A single logged call shows that the move stopped before any delete and before the private
    // ranges, so the old routes still stand.
    EXPECT_EQ(refusing.log, std::vector<std::string>{"CreateIpForwardEntry2"});
}

}  // namespace
}  // namespace nuo::vpn::win::testing
