// The readable views of the routing table and of our WFP filters a diagnostics bundle carries,
// over the recording table.
#include <gtest/gtest.h>

#include "fake_syscalls.h"
#include "policies.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::vpn::win::testing {
namespace {

const std::string kXray = "C:\\Program Files\\NUO VPN\\xray\\xray.exe";
const std::string kTun = "C:\\Program Files\\NUO VPN\\xray\\tun2socks.exe";

TEST(WindowsDiagnostics, RoutesWithInterfaceNames) {
    FakeSystem fake;
    // The last row is of family 23, IPv6, and has no line in the expected text: the view lists
    // IPv4 routes only.
    fake.forwardTable = {{kAfInet, {0, 0, 0, 0}, 0, kAfInet, {192, 168, 1, 1}, 7, 25},
                         {kAfInet, {0, 0, 0, 0}, 1, kAfInet, {10, 0, 85, 1}, 12, 3},
                         {23, {0, 0, 0, 0}, 0, 23, {0, 0, 0, 0}, 7, 0}};
    // Interface 12 is left without an entry on purpose; its route is still listed, just without a
    // name in brackets.
    fake.interfaces = {{7, 70, "Ethernet", true, 0, 0}};
    WindowsPlatform p(fake.table());
    auto routes = p.describeRoutes();
    ASSERT_TRUE(routes) << routes.error().text();
    EXPECT_EQ(*routes, "0.0.0.0/0 via 192.168.1.1 if 7 (Ethernet) metric 25\n0.0.0.0/1 via 10.0.85.1 if 12 metric 3\n");

    // The table reads the fake's settings at each call, so the platform built above meets the new
    // status at once.
    fake.forwardTableStatus = 0x32;
    EXPECT_EQ(p.describeRoutes().error().text(), "GetIpForwardTable2 failed: 0x32");
}

TEST(WindowsDiagnostics, KillSwitchFiltersThroughTheSession) {
    FakeSystem fake;
    WindowsPlatform p(fake.table());
    // False means no error here. Applying the policy opens the session that the listing then uses.
    ASSERT_FALSE(p.firewall().apply(blockFor("203.0.113.7", kXray, kTun)));
    // Forgets the open made by apply, so the count below covers the listing alone.
    fake.log.clear();
    auto rules = p.describeKillSwitch();
    ASSERT_TRUE(rules) << rules.error().text();
    EXPECT_EQ(fake.calls("FwpmEngineOpen0").size(), 0u) << "the session open already serves";
    EXPECT_NE(rules->find("filters\n"), std::string::npos) << *rules;
    for (const char* line : {
             "#1 \"NUO VPN Xray Out\" ALE_AUTH_CONNECT_V4 weight 5 permit if application = C:\\Program Files\\NUO VPN\\xray\\xray.exe\n",
             "\"NUO KS Block All Out\" ALE_AUTH_CONNECT_V4 weight 1 block\n",
             "\"NUO KS Allow VPN Server\" ALE_AUTH_CONNECT_V4 weight 10 permit if remote address = 203.0.113.7\n",
             "\"NUO KS Allow DNS CF\" ALE_AUTH_CONNECT_V4 weight 8 permit if remote address = 1.1.1.1 and protocol = 17 "
             "and remote port = 53\n",
             "\"NUO KS Allow LAN 172\" ALE_AUTH_CONNECT_V4 weight 8 permit if remote address = 172.16.0.0 mask 255.240.0.0\n",
             "\"NUO KS Allow Xray\" ALE_AUTH_CONNECT_V4 weight 10 permit if application = C:\\Program Files\\NUO VPN\\xray\\xray.exe\n",
             "\"NUO KS Allow IPv6 Link-Local\" ALE_AUTH_CONNECT_V6 weight 8 permit if remote address = fe80:0:0:0:0:0:0:0/10\n",
         })
        EXPECT_NE(rules->find(line), std::string::npos) << line << "\nin\n" << *rules;
}

TEST(WindowsDiagnostics, KillSwitchBeforeAnySessionUsesItsOwnAndClosesIt) {
    FakeSystem fake;
    WindowsPlatform p(fake.table());
    fake.filters.clear();
    auto rules = p.describeKillSwitch();
    ASSERT_TRUE(rules) << rules.error().text();
    EXPECT_EQ(*rules, "WFP sublayer {c3d00001-7901-4a01-ee01-aa0102030405}: 0 filters\n");
    // The fake keeps what each open was given, and an open without session settings is kept as an
    // empty optional.
    ASSERT_EQ(fake.sessions.size(), 1u);
    EXPECT_FALSE(fake.sessions[0].has_value()) << "a plain session, not the dynamic one";
    EXPECT_EQ(fake.calls("FwpmEngineClose0").size(), 1u);
    EXPECT_TRUE(fake.openHandles.empty());

    // The listing fails after its session was opened, and the error names the call that failed.
    fake.describeStatus = 0x80320001;
    EXPECT_EQ(p.describeKillSwitch().error().text(), "FwpmFilterEnum0 failed: 0x80320001");
    // The listing's failure is still set, but no session was kept from the calls before, so this
    // one has to open its own and stops there first.
    fake.engineOpenStatus = 0x6e4;
    EXPECT_EQ(p.describeKillSwitch().error().text(), "FwpmEngineOpen0 failed: 0x6e4");
}

}  // namespace
}  // namespace nuo::vpn::win::testing
