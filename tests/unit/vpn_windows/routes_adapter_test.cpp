// What the Windows routes and adapter code hands to IP Helper and netsh, over a recording table.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "fake_syscalls.h"
#include "policies.h"
#include "vpn/windows/adapter.h"
#include "vpn/windows/routes.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::vpn::win::testing {
namespace {

// These tests pass addresses, routes and adapter names to the Windows code and compare the rows,
// command lines and error texts that reach the fake system. The route tests go from the gateway
// search through single routes to whole sets, where the order of the rows matters as much as their
// content. The adapter tests cover lookup by name, the fallbacks for setting an address, and the
// full tunnel configuration. Most are tables of cases with a new FakeSystem for each case, because
// queued statuses are used up in call order and the log keeps growing.
ForwardEntry defaultRoute(IPv4 hop, uint32_t ifIndex, uint32_t metric) {
    return {kAfInet, {0, 0, 0, 0}, 0, kAfInet, hop, ifIndex, metric};
}

TEST(WindowsRoutes, GatewaySearch) {
    // This row has metric 0 but prefix 24 and no next hop, so a search that looked at metrics
    // alone would wrongly pick it.
    const ForwardEntry lan{kAfInet, {192, 168, 1, 0}, 24, kAfInet, {0, 0, 0, 0}, 3, 0};
    struct Case {
        const char* name;
        std::vector<ForwardEntry> rows;
        Status status;
        std::string want;  // "ip if" or the error
    } cases[] = {
        {"lowest metric wins", {defaultRoute({10, 0, 0, 1}, 7, 25), lan, defaultRoute({192, 168, 1, 1}, 3, 0)}, 0,
         "192.168.1.1 3"},
        {"first of equal metrics", {defaultRoute({10, 0, 0, 1}, 7, 0), defaultRoute({10, 0, 0, 2}, 8, 0)}, 0,
         "10.0.0.1 7"},
        {"on-link default route never chosen", {defaultRoute({0, 0, 0, 0}, 7, 0), lan}, 0, "no default route found"},
        {"other family skipped",
         {{23, {0, 0, 0, 0}, 0, 23, {1, 2, 3, 4}, 9, 0}, defaultRoute({10, 0, 0, 9}, 4, 50)}, 0, "10.0.0.9 4"},
        {"not the highest metric", {defaultRoute({10, 0, 0, 1}, 7, 0xFFFFFFFF)}, 0, "no default route found"},
        {"empty table", {}, 0, "no routes in routing table"},
        {"table refused", {}, 0x32, "GetIpForwardTable2 failed: 0x32"},
    };
    for (const auto& c : cases) {
        FakeSystem fake;
        fake.forwardTable = c.rows;
        fake.forwardTableStatus = c.status;
        auto gw = getGatewayInfoNative(*fake.table());
        // Success and failure are folded into one string, so a single column can hold either
        // expectation.
        EXPECT_EQ(gw ? gw->IP + " " + std::to_string(gw->IfIndex) : gw.error().text(), c.want) << c.name;
    }
}

TEST(WindowsRoutes, RouteSetRowsAndOrder) {
    FakeSystem fake;
    fake.createRoute = {0x57, kErrorObjectAlreadyExists};  // server route fails (ignored), 10/8 exists
    WindowsPlatform p(fake.table());
    ASSERT_FALSE(p.setupRoutesBatch("203.0.113.7", "192.168.1.1", 3, 17, "10.0.85.1"));
    const IPv4 gw{192, 168, 1, 1}, tun{10, 0, 85, 1};
    const std::vector<RouteRow> want{
        {3, {203, 0, 113, 7}, 32, gw, 5},   {3, {10, 0, 0, 0}, 8, gw, 15},    {3, {172, 16, 0, 0}, 12, gw, 15},
        {3, {192, 168, 0, 0}, 16, gw, 15}, {17, {0, 0, 0, 0}, 1, tun, 3}, {17, {128, 0, 0, 0}, 1, tun, 3},
    };
    EXPECT_EQ(fake.createdRoutes, want);

    FakeSystem removed;
    WindowsPlatform q(removed.table());
    removed.deleteRoute = {kErrorNotFound, 0x5};  // missing and refused: both ignored
    q.removeRoutesBatch("203.0.113.7", "192.168.1.1", 3, 17, "10.0.85.1");
    // Removal starts with the tunnel's halves and takes the server's route after them, so the
    // tunnel does not capture the server's traffic halfway through. A delete names no metric.
    const std::vector<RouteRow> gone{
        {17, {0, 0, 0, 0}, 1, tun, std::nullopt}, {17, {128, 0, 0, 0}, 1, tun, std::nullopt},
        {3, {203, 0, 113, 7}, 32, gw, std::nullopt}, {3, {10, 0, 0, 0}, 8, gw, std::nullopt},
        {3, {172, 16, 0, 0}, 12, gw, std::nullopt}, {3, {192, 168, 0, 0}, 16, gw, std::nullopt},
    };
    EXPECT_EQ(removed.deletedRoutes, gone);
    // The firewall is not the routes' business.
    EXPECT_TRUE(removed.calls("Fwpm").empty());
}

// A block held after a drop: the routes and stray programs go, the filters stay untouched.
TEST(WindowsRoutes, RemovalsThatKeepTheKillSwitchLeaveTheFiltersAlone) {
    FakeSystem fake;
    WindowsPlatform p(fake.table());
    // The filters are installed first, so there is something that the removals could wrongly take
    // away.
    ASSERT_FALSE(p.firewall().apply(blockFor("203.0.113.7", "C:\\NUO\\xray\\xray.exe", "C:\\NUO\\xray\\tun2socks.exe")));
    // Clearing the log drops the calls made by the installation, and the check for "Fwpm" below
    // then sees the removals alone.
    fake.log.clear();
    p.removeRoutesBatch("203.0.113.7", "192.168.1.1", 3, 17, "10.0.85.1");
    p.cleanupStaleStateKeepingKillSwitch("C:\\NUO\\xray", "10.0.85.1");
    // Six deletes come from the route set and the other two from the stale clean-up.
    EXPECT_EQ(fake.deletedRoutes.size(), 8u);
    EXPECT_EQ(fake.calls("CreateToolhelp32Snapshot").size(), 2u);
    EXPECT_EQ(fake.calls("Fwpm"), std::vector<std::string>{});

    // The full stale clean-up ends with the firewall's reset, which empties the session's sublayer.
    p.cleanupStaleState("C:\\NUO\\xray", "10.0.85.1");
    EXPECT_EQ(fake.calls("FwpmSubLayerDeleteByKey0").size(), 1u);
}

TEST(WindowsRoutes, SingleRouteResults) {
    // Adding a route that exists and deleting one that is missing both succeed, so either
    // operation can be repeated. An IPv4 address in mapped IPv6 form is accepted in either letter
    // case, while other IPv6 text is refused with a message saying whether the destination or the
    // next hop was wrong.
    struct Case {
        const char* name;
        bool add;
        std::string dst, hop;
        Status status;
        std::string want;
    } cases[] = {
        {"added", true, "10.0.0.0", "192.168.1.1", 0, ""},
        {"already there", true, "10.0.0.0", "192.168.1.1", kErrorObjectAlreadyExists, ""},
        {"refused", true, "10.0.0.0", "192.168.1.1", 0x57, "CreateIpForwardEntry2 failed: 0x57"},
        {"not found counts as deleted", false, "10.0.0.0", "192.168.1.1", kErrorNotFound, ""},
        {"delete refused", false, "10.0.0.0", "192.168.1.1", 0x5, "DeleteIpForwardEntry2 failed: 0x5"},
        {"IPv6 destination", true, "2001:db8::1", "192.168.1.1", 0, "invalid IPv4 destination: 2001:db8::1"},
        {"IPv6 next hop", false, "10.0.0.0", "fe80::1", 0, "invalid IPv4 next hop: fe80::1"},
        {"mapped form", true, "::ffff:10.0.0.0", "::FFFF:192.168.1.1", 0, ""},
    };
    for (const auto& c : cases) {
        FakeSystem fake;
        // Both defaults get the status, and the case's add flag decides which of them is met.
        fake.createRouteDefault = fake.deleteRouteDefault = c.status;
        auto sys = fake.table();
        Error e = c.add ? nativeAddRoute(*sys, c.dst, 8, c.hop, 3, 15) : nativeDeleteRoute(*sys, c.dst, 8, c.hop, 3);
        EXPECT_EQ(e.text(), c.want) << c.name;
    }
}

TEST(WindowsRoutes, CriticalHalfStopsTheSet) {
    FakeSystem fake;
    fake.createRoute = {0, 0, 0, 0x57};
    WindowsPlatform p(fake.table());
    // A failed half is fatal, unlike a failed server or private route, because half of the IPv4
    // space would otherwise stay outside the tunnel.
    EXPECT_EQ(p.setupRoutesBatch("2001:db8::7", "192.168.1.1", 3, 17, "10.0.85.1").text(),
              "critical route 0.0.0.0/1: CreateIpForwardEntry2 failed: 0x57");
    // The IPv6 server's /32 never reaches Windows; 128.0.0.0/1 is never tried.
    ASSERT_EQ(fake.createdRoutes.size(), 4u);
    EXPECT_EQ(fake.createdRoutes[0].destination, (IPv4{10, 0, 0, 0}));
    EXPECT_EQ(fake.createdRoutes[3].destination, (IPv4{0, 0, 0, 0}));
    // An IPv6 server gets past the address check above, but a gateway that is no address fails the
    // call, and the text repeats all three inputs.
    EXPECT_EQ(p.setupRoutesBatch("10.1.1.1", "gw", 3, 17, "10.0.85.1").text(),
              "invalid IPs: server=10.1.1.1 gw=gw tunGW=10.0.85.1");
}

// The index is 17 and the last two numbers are the received and sent byte counts, kept different
// so that a swap would show.
InterfaceRow tunRow() { return {17, 0xABCDEF, "NUO-VPN-TUN", true, 1234, 5678}; }

TEST(WindowsAdapter, LookupAndCounters) {
    FakeSystem fake;
    fake.interfaces = {{1, 1, "Loopback Pseudo-Interface 1", true, 0, 0}, tunRow()};
    auto sys = fake.table();
    WindowsPlatform p(sys);
    EXPECT_EQ(p.getInterfaceIndex("NUO-VPN-TUN").value(), 17u);
    // The index lookup is case-sensitive, while interfaceExists below accepts the same name in
    // another case.
    EXPECT_EQ(p.getInterfaceIndex("nuo-vpn-tun").error().text(), R"(interface "nuo-vpn-tun" not found: no such network interface)");
    EXPECT_EQ(p.getInterfaceIndex("").error().text(), "empty adapter name");
    EXPECT_TRUE(p.interfaceExists("nuo-vpn-TUN"));
    EXPECT_FALSE(p.interfaceExists("NUO-VPN-TUN2"));
    EXPECT_TRUE(p.isInterfaceUp(17));
    // An unknown index counts as down and raises no error.
    EXPECT_FALSE(p.isInterfaceUp(99));
    auto stats = p.getAdapterStats("NUO-VPN-TUN");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->bytesReceived, 1234);
    EXPECT_EQ(stats->bytesSent, 5678);
    EXPECT_EQ(p.getAdapterStats("").error().text(), "empty adapter name");
    // The adapter disappears between two calls on the same platform object, so the second must
    // look it up again and not reuse an earlier result.
    fake.interfaces.pop_back();
    EXPECT_EQ(p.getAdapterStats("NUO-VPN-TUN").error().text(),
              R"(interface "NUO-VPN-TUN" not found: no such network interface)");
}

TEST(WindowsAdapter, PrefixToMask) {
    // A prefix of 12 sets the whole first byte and the top four bits of the second, 11110000 or
    // 240. Negative input gives the empty mask, while text that is no number and values above 32
    // fall back to the /24 mask.
    std::pair<const char*, const char*> cases[] = {{"24", "255.255.255.0"}, {"32", "255.255.255.255"},
                                                  {"0", "0.0.0.0"},        {"-3", "0.0.0.0"},
                                                  {"12", "255.240.0.0"},   {"x", "255.255.255.0"},
                                                  {"33", "255.255.255.0"}};
    for (auto [in, want] : cases) EXPECT_EQ(prefixToMask(in), want) << in;
}

// The netsh command lines of the run, without the program path.
std::vector<std::string> netshRuns(const FakeSystem& f) {
    std::vector<std::string> out;
    for (const auto& r : f.started) {
        // The full path is checked so that netsh is not looked up through the search path.
        EXPECT_EQ(utf8::fromUtf16(r.applicationName), "C:\\Windows\\system32\\netsh.exe");
        EXPECT_EQ(r.creationFlags, kCreateNoWindow);
        std::string cmd = utf8::fromUtf16(r.commandLine);
        // Cutting at the first space works because the program path contains none. A command line
        // without a space would be kept whole, since npos + 1 wraps to 0.
        out.push_back(cmd.substr(cmd.find(' ') + 1));
    }
    return out;
}

TEST(WindowsAdapter, AddressLadder) {
    const std::string netshSet = "interface ip set address name=NUO-VPN-TUN static 10.0.85.2 255.255.255.0";
    // Each attempt tries the unicast call, then AddIPAddress, and from the third attempt netsh as
    // well. Success on the third attempt therefore means 3, 3 and 1 calls with 2 pauses between
    // attempts. When everything fails there are six attempts, netsh runs in attempts 3 to 6, which
    // makes 4, and there are 5 pauses because none follows the last attempt.
    struct Case {
        const char* name;
        std::deque<Status> unicast, addip;
        std::deque<uint32_t> netshExit;
        size_t unicastCalls, addipCalls, netshCalls, pauses;
        std::string want;
    } cases[] = {
        {"unicast first", {0}, {}, {}, 1, 0, 0, 0, ""},
        {"existing address counts as set", {kErrorObjectAlreadyExists}, {}, {}, 1, 0, 0, 0, ""},
        {"AddIPAddress next", {0x57}, {0}, {}, 1, 1, 0, 0, ""},
        {"netsh only from the third attempt", {0x57, 0x57, 0x57}, {0x57, 0x57, 0x57}, {0}, 3, 3, 1, 2, ""},
        {"everything fails", {0x57, 0x57, 0x57, 0x57, 0x57, 0x57}, {0x57, 0x57, 0x57, 0x57, 0x57, 0x57},
         {1, 1, 1, 1}, 6, 6, 4, 5, "netsh: netsh interface ip set address: exit status 1"},
    };
    for (const auto& c : cases) {
        FakeSystem fake;
        fake.createUnicast = c.unicast;
        // Calls beyond the queued statuses fail too, so an unexpected extra attempt cannot succeed
        // by accident.
        fake.createUnicastDefault = 0x57;
        fake.addIP = c.addip;
        fake.addIPDefault = 0x57;
        fake.exitCodes = c.netshExit;
        Adapter a(fake.table());
        EXPECT_EQ(a.setTUNAddress("NUO-VPN-TUN", 17, "10.0.85.2", 24).text(), c.want) << c.name;
        EXPECT_EQ(fake.calls("CreateUnicastIpAddressEntry").size(), c.unicastCalls) << c.name;
        // The address is deleted once for each create, even on the first attempt.
        EXPECT_EQ(fake.calls("DeleteUnicastIpAddressEntry").size(), c.unicastCalls) << c.name;
        EXPECT_EQ(fake.calls("AddIPAddress").size(), c.addipCalls) << c.name;
        EXPECT_EQ(netshRuns(fake), std::vector<std::string>(c.netshCalls, netshSet)) << c.name;
        EXPECT_EQ(fake.sleeps, std::vector<uint32_t>(c.pauses, 500)) << c.name;
        for (const auto& h : fake.openHandles) ADD_FAILURE() << c.name << ": handle left open " << h;
    }
    FakeSystem fake;
    // A bad address is refused before any system call, so there is no retry and no pause.
    EXPECT_EQ(Adapter(fake.table()).setTUNAddress("NUO-VPN-TUN", 17, "fe80::1", 24).text(), "invalid IP: fe80::1");
    EXPECT_TRUE(fake.log.empty());
}

TEST(WindowsAdapter, ConfigureTUNBatchHandsOverExactly) {
    FakeSystem fake;
    fake.interfaces = {tunRow()};
    fake.createUnicast = {0x57};  // the first attempt falls to AddIPAddress
    WindowsPlatform p(fake.table());
    std::vector<std::string> dns{"1.1.1.1", "8.8.8.8"};
    // The result is the interface index found by name, which the rows below carry.
    ASSERT_EQ(p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "24", "10.0.85.1", dns).value(), 17u);

    // The delete record carries address, index and prefix; the create record also the origins and lifetimes.
    const IPv4 addr{10, 0, 85, 2};
    EXPECT_EQ(fake.unicastRows, (std::vector<UnicastAddressRow>{{17, addr, 24, false}, {17, addr, 24, true}}));
    // AddIPAddress: address and mask as in memory (network order), then the index.
    const uint32_t addrValue = 10u | 0u << 8 | 85u << 16 | 2u << 24, maskValue = 0x00FFFFFFu;
    EXPECT_EQ(fake.calls("AddIPAddress"),
              std::vector<std::string>{"AddIPAddress " + std::to_string(addrValue) + " " + std::to_string(maskValue) + " 17"});
    EXPECT_EQ(fake.deletedRoutes, (std::vector<RouteRow>{{17, {0, 0, 0, 0}, 0, {10, 0, 85, 1}, std::nullopt}}));
    // The prefix is 0 here, a true default route with metric 0, unlike the two /1 halves of the
    // route set.
    EXPECT_EQ(fake.createdRoutes, (std::vector<RouteRow>{{17, {0, 0, 0, 0}, 0, {10, 0, 85, 1}, 0}}));
    EXPECT_EQ(netshRuns(fake), (std::vector<std::string>{
                                   "interface ipv6 set interface interface=NUO-VPN-TUN disabled",
                                   "interface ip set dns name=NUO-VPN-TUN static 1.1.1.1",
                                   "interface ip add dns name=NUO-VPN-TUN 8.8.8.8 index=2",
                               }));
    EXPECT_EQ(fake.calls("DnsFlushResolverCache").size(), 1u);
    // The flush comes last, so answers cached from the previous resolvers are dropped once the new
    // ones are in place.
    EXPECT_EQ(fake.log.back(), "DnsFlushResolverCache");
}

TEST(WindowsAdapter, ConfigureTUNBatchFailures) {
    // A missing adapter, a bad gateway or a refused default route ends the configuration, with a
    // text naming the step. Failures of the IPv6 and DNS commands leave the result successful.
    struct Case {
        const char* name;
        std::vector<InterfaceRow> interfaces;
        std::string gateway;
        Status routeStatus;
        std::deque<uint32_t> netshExit;
        std::string want;
    } cases[] = {
        {"no adapter", {}, "10.0.85.1", 0, {}, R"(get interface index: interface "NUO-VPN-TUN" not found: no such network interface)"},
        {"gateway no address", {tunRow()}, "gw", 0, {}, "invalid gateway IP: gw"},
        {"default route refused", {tunRow()}, "10.0.85.1", 0x57, {}, "add default route: CreateIpForwardEntry2 failed: 0x57"},
        {"IPv6 and DNS failing do not fail", {tunRow()}, "10.0.85.1", 0, {1, 1, 1}, ""},
    };
    for (const auto& c : cases) {
        FakeSystem fake;
        fake.interfaces = c.interfaces;
        fake.createRouteDefault = c.routeStatus;
        fake.exitCodes = c.netshExit;
        WindowsPlatform p(fake.table());
        auto r = p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "24", c.gateway, {"1.1.1.1", "8.8.8.8"});
        EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.name;
    }
    // A failing primary server ends the DNS step: no "add", no flush.
    FakeSystem fake;
    // This status meets the first netsh run, which sets the primary server.
    fake.exitCodes = {1};
    Adapter a(fake.table());
    EXPECT_EQ(a.setDNSServersNetsh("NUO-VPN-TUN", {"1.1.1.1", "8.8.8.8"}).text(),
              "set primary DNS: netsh interface ip set dns: exit status 1");
    EXPECT_EQ(fake.started.size(), 1u);
    EXPECT_TRUE(fake.calls("DnsFlushResolverCache").empty());
}

}  // namespace
}  // namespace nuo::vpn::win::testing
