// What the kill switch hands to the filtering engine, over a recording table: the session, the
// sublayer, every filter field by field, and the transaction on each way out.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "fake_syscalls.h"
#include "policies.h"
#include "vpn/windows/wfp.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::vpn::win::testing {
namespace {

const std::string kXray = "C:\\Program Files\\NUO VPN\\xray\\xray.exe";
const std::string kTun = "C:\\Program Files\\NUO VPN\\xray\\tun2socks.exe";

// A filter as the test expects it; an application condition is written as the program's path.
struct Want {
    std::string name;
    Guid layer;
    uint8_t weight;
    Action action;
    std::vector<FilterCondition> conditions;
    std::string app;  // "": no application condition
};

const Guid& kConnect = kLayerAleAuthConnectV4;
const Guid& kAccept = kLayerAleAuthRecvAcceptV4;
const Guid& kConnect6 = kLayerAleAuthConnectV6;

FilterCondition remote(uint32_t a) { return {kConditionIpRemoteAddress, a}; }
FilterCondition proto(uint8_t p) { return {kConditionIpProtocol, p}; }
FilterCondition port(uint16_t p) { return {kConditionIpRemotePort, p}; }
FilterCondition subnet(uint32_t a, uint32_t m) { return {kConditionIpRemoteAddress, V4AddrMask{a, m}}; }
FilterCondition net6(std::array<uint8_t, 16> a, uint8_t len) { return {kConditionIpRemoteAddress, V6AddrMask{a, len}}; }

std::vector<Want> programPermits() {
    return {
        {"NUO VPN Xray Out", kConnect, 5, Action::permit, {}, kXray},
        {"NUO VPN Xray In", kAccept, 5, Action::permit, {}, kXray},
        {"NUO VPN TUN Out", kConnect, 5, Action::permit, {}, kTun},
        {"NUO VPN TUN In", kAccept, 5, Action::permit, {}, kTun},
    };
}

// IPv6 kept on the machine and its links, with or without the kill switch.
std::vector<Want> ipv6Set() {
    return {
        {"NUO KS Block IPv6 Out", kConnect6, 1, Action::block, {}, ""},
        {"NUO KS Allow IPv6 Loopback", kConnect6, 10, Action::permit,
         {net6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128)}, ""},
        {"NUO KS Allow IPv6 Link-Local", kConnect6, 8, Action::permit, {net6({0xfe, 0x80}, 10)}, ""},
        {"NUO KS Allow IPv6 Link-Local Multicast", kConnect6, 8, Action::permit, {net6({0xff, 0x02}, 16)}, ""},
        {"NUO KS Allow Xray IPv6", kConnect6, 10, Action::permit, {}, kXray},
        {"NUO KS Allow TUN IPv6", kConnect6, 10, Action::permit, {}, kTun},
    };
}

// What a connection without the kill switch adds: the programs' permits and the IPv6 set.
std::vector<Want> permitsAndIPv6() {
    std::vector<Want> w = programPermits();
    for (auto& x : ipv6Set()) w.push_back(x);
    return w;
}

// What an enable adds: the programs' permits, the blocking set (the tunnel's resolvers only while
// it is up), then the IPv6 set. Forwarded traffic and replies have no filters on Windows.
std::vector<Want> killSwitchSet(bool withServer, bool withAdapter, bool resolvers = true) {
    std::vector<Want> w = programPermits();
    w.push_back({"NUO KS Block All Out", kConnect, 1, Action::block, {}, ""});
    if (withServer) w.push_back({"NUO KS Allow VPN Server", kConnect, 10, Action::permit, {remote(0xCB007107)}, ""});
    std::vector<Want> rest{
        {"NUO KS Allow Localhost Out", kConnect, 10, Action::permit, {remote(0x7F000001)}, ""},
        {"NUO KS Allow Localhost In", kAccept, 10, Action::permit, {{kConditionIpLocalAddress, uint32_t{0x7F000001}}}, ""},
        {"NUO KS Allow DHCP 67", kConnect, 8, Action::permit, {proto(17), port(67)}, ""},
        {"NUO KS Allow DHCP 68", kConnect, 8, Action::permit, {proto(17), port(68)}, ""},
    };
    if (resolvers) {
        rest.push_back({"NUO KS Allow DNS CF", kConnect, 8, Action::permit, {remote(0x01010101), proto(17), port(53)}, ""});
        rest.push_back(
            {"NUO KS Allow DNS Google", kConnect, 8, Action::permit, {remote(0x08080808), proto(17), port(53)}, ""});
    }
    const std::pair<const char*, FilterCondition> lans[] = {{"192", subnet(0xC0A80000, 0xFFFF0000)},
                                                            {"10", subnet(0x0A000000, 0xFF000000)},
                                                            {"172", subnet(0xAC100000, 0xFFF00000)}};
    rest.push_back({"NUO KS Allow Xray", kConnect, 10, Action::permit, {}, kXray});
    rest.push_back({"NUO KS Allow TUN", kConnect, 10, Action::permit, {}, kTun});
    for (const auto& [name, net] : lans)
        rest.push_back({std::string("NUO KS Allow LAN ") + name, kConnect, 8, Action::permit, {net}, ""});
    // The LAN's resolvers, over TCP and UDP 53 and TCP 853, above the LAN's permits.
    for (const auto& [name, net] : lans) {
        for (const auto& [p, n] : {std::pair<uint8_t, uint16_t>{6, 53}, {17, 53}, {6, 853}})
            rest.push_back({std::string("NUO KS Block DNS LAN ") + name, kConnect, 9, Action::block,
                            {net, proto(p), port(n)}, ""});
    }
    w.insert(w.end(), rest.begin(), rest.end());
    if (withAdapter)
        w.push_back({"NUO KS Allow TUN Adapter", kConnect, 10, Action::permit,
                     {{kConditionIpLocalInterface, InterfaceLuid{0xABCDEF}}}, ""});
    for (auto& x : ipv6Set()) w.push_back(x);
    return w;
}

// Compares the added filters with the expected ones; application conditions are checked to hold
// the identifier read for the right program.
void expectFilters(const FakeSystem& fake, const std::vector<Want>& want) {
    ASSERT_EQ(fake.filters.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Filter& f = fake.filters[i];
        const Want& w = want[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(utf8::fromUtf16(f.name), w.name);
        EXPECT_EQ(f.layer, w.layer) << toString(f.layer);
        EXPECT_EQ(f.subLayer, kSubLayerKey);
        EXPECT_EQ(int{f.weight}, int{w.weight});
        EXPECT_EQ(f.action, w.action);
        if (w.app.empty()) {
            EXPECT_EQ(f.conditions, w.conditions);
        } else {
            ASSERT_EQ(f.conditions.size(), 1u);
            EXPECT_EQ(f.conditions[0].field, kConditionAleAppId);
            auto* blob = std::get_if<AppIdBlob>(&f.conditions[0].value);
            ASSERT_NE(blob, nullptr);
            EXPECT_EQ(fake.appIdPath.at(*blob), w.app);
        }
    }
}

void addTun(FakeSystem& fake) { fake.interfaces = {{17, 0xABCDEF, "NUO-VPN-TUN", true, 0, 0}}; }

TEST(WindowsKillSwitch, EnableInstallsTheWholeSetInOneTransaction) {
    FakeSystem fake;
    addTun(fake);
    WindowsPlatform p(fake.table());
    ASSERT_FALSE(p.firewall().apply(blockFor("203.0.113.7", kXray, kTun)));
    expectFilters(fake, killSwitchSet(true, true));

    // One dynamic session named "NUO VPN", the sublayer added with it.
    ASSERT_EQ(fake.sessions.size(), 1u);
    EXPECT_EQ(fake.sessions[0], (Session{u"NUO VPN", 1}));
    EXPECT_EQ(fake.subLayers, (std::vector<SubLayer>{
                                  {kSubLayerKey, u"NUO VPN SubLayer", u"NUO VPN firewall rules isolation", 0, 15}}));
    EXPECT_EQ(toString(kSubLayerKey), "{c3d00001-7901-4a01-ee01-aa0102030405}");
    auto fwpm = fake.calls("Fwpm");
    EXPECT_EQ(fwpm[0], "FwpmEngineOpen0 dynamic");
    EXPECT_EQ(fwpm[1], "FwpmSubLayerAdd0");
    EXPECT_EQ(fwpm[2], "FwpmTransactionBegin0");
    EXPECT_EQ(fwpm.back(), "FwpmTransactionCommit0");
    EXPECT_TRUE(fake.calls("FwpmTransactionAbort0").empty());
    // Every application identifier freed after its filter, none used after freeing.
    EXPECT_TRUE(fake.liveBlobs.empty());
    EXPECT_TRUE(fake.calls("used a freed").empty());
    EXPECT_EQ(fake.calls("FwpmFreeMemory0").size(), 8u);

    // A second enable (a reconnect over a held set) reuses the session and, in its transaction,
    // deletes every filter of ours before adding the set again; the sublayer stays.
    fake.log.clear();
    ASSERT_FALSE(p.firewall().apply(blockFor("203.0.113.7", kXray, kTun)));
    EXPECT_EQ(fake.sessions.size(), 1u);
    EXPECT_EQ(fake.filters.size(), 2 * killSwitchSet(true, true).size());
    fwpm = fake.calls("Fwpm");
    ASSERT_GE(fwpm.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(fwpm.begin(), fwpm.begin() + 4),
              (std::vector<std::string>{"FwpmTransactionBegin0", "FwpmFilterEnum0 " + toString(kSubLayerKey),
                                        "FwpmFilterDeleteById0 41", "FwpmFilterDeleteById0 42"}));
    EXPECT_EQ(fwpm.back(), "FwpmTransactionCommit0");
    EXPECT_TRUE(fake.calls("FwpmSubLayerDeleteByKey0").empty());
}

TEST(WindowsKillSwitch, PartsLeftOut) {
    // An IPv6 server, no adapter, an unreadable program and a refused filter: those are missing,
    // the rest is committed.
    FakeSystem fake;
    fake.noAppId = {utf8::toUtf16(kTun)};
    fake.failingFilters = {u"NUO KS Allow DHCP 68"};
    WindowsPlatform p(fake.table());
    ASSERT_FALSE(p.firewall().apply(blockFor("2001:db8::7", kXray, kTun)));
    std::vector<Want> want;
    for (auto& w : killSwitchSet(false, false))
        if (w.app != kTun && w.name != "NUO KS Allow DHCP 68") want.push_back(w);
    expectFilters(fake, want);
    EXPECT_EQ(fake.calls("FwpmTransactionCommit0").size(), 1u);
    EXPECT_TRUE(fake.liveBlobs.empty());
}

TEST(WindowsKillSwitch, FailurePathsLeaveNothingHalfMade) {
    struct Case {
        const char* name;
        Status open, begin, commit;
        std::string want;
        size_t filtersHandedOver;
        size_t aborts;
    } cases[] = {
        {"no engine", 0x6e4, 0, 0, "WFP engine: FwpmEngineOpen0 failed: 0x6e4", 0, 0},
        {"no transaction", 0, 0x80320017, 0, "FwpmTransactionBegin0: 0x80320017", 0, 0},
        {"commit refused", 0, 0, 0x8032000d, "FwpmTransactionCommit0: 0x8032000d", killSwitchSet(true, true).size(), 1},
    };
    for (const auto& c : cases) {
        FakeSystem fake;
        addTun(fake);
        fake.engineOpenStatus = c.open;
        fake.beginStatus = c.begin;
        fake.commitStatus = c.commit;
        WindowsPlatform p(fake.table());
        EXPECT_EQ(p.firewall().apply(blockFor("203.0.113.7", kXray, kTun)).text(), c.want) << c.name;
        EXPECT_EQ(fake.filters.size(), c.filtersHandedOver) << c.name;
        EXPECT_EQ(fake.calls("FwpmTransactionAbort0").size(), c.aborts) << c.name;
        if (c.aborts) {
            EXPECT_EQ(fake.log.back(), "FwpmTransactionAbort0") << c.name;
        }
        EXPECT_TRUE(fake.liveBlobs.empty()) << c.name;

        // The per-connection permits take the same ways out, silently.
        FakeSystem perm;
        perm.engineOpenStatus = c.open;
        perm.beginStatus = c.begin;
        perm.commitStatus = c.commit;
        WindowsPlatform q(perm.table());
        (void)q.firewall().apply(permitsOnly(kXray, kTun));
        EXPECT_EQ(perm.calls("FwpmTransactionAbort0").size(), c.aborts) << c.name;
        EXPECT_TRUE(perm.liveBlobs.empty()) << c.name;
    }
    // A failed open is tried again by the next operation.
    FakeSystem fake;
    fake.engineOpenStatus = 0x6e4;
    WindowsPlatform p(fake.table());
    (void)p.firewall().apply(blockFor("203.0.113.7", kXray, kTun));
    fake.engineOpenStatus = 0;
    EXPECT_FALSE(p.firewall().apply(blockFor("203.0.113.7", kXray, kTun)));
    EXPECT_EQ(fake.sessions.size(), 2u);
}

TEST(WindowsKillSwitch, PerConnectionPermits) {
    FakeSystem fake;
    WindowsPlatform p(fake.table());
    ASSERT_FALSE(p.firewall().apply(permitsOnly(kXray, kTun)));
    expectFilters(fake, permitsAndIPv6());
    auto fwpm = fake.calls("FwpmTransaction");
    EXPECT_EQ(fwpm, (std::vector<std::string>{"FwpmTransactionBegin0", "FwpmTransactionCommit0"}));
    EXPECT_TRUE(fake.liveBlobs.empty());
}

// A block held after a drop or a failed connect lets no name lookup out: the tunnel's two
// resolvers are permitted only while it carries them. Disconnecting removes every filter.
TEST(WindowsKillSwitch, HeldBlockHasNoResolverPermits) {
    FakeSystem fake;
    WindowsPlatform p(fake.table());
    const PolicySettings ks{true, "203.0.113.7", kXray, kTun};
    ASSERT_FALSE(p.firewall().apply(policyFor(state::Held{"drop", 2, {}, true}, ks)));
    expectFilters(fake, killSwitchSet(true, false, false));
    fake.filters.clear();
    ASSERT_FALSE(p.firewall().apply(policyFor(state::Failed{"refused", true}, ks)));
    EXPECT_EQ(fake.filters.size(), killSwitchSet(true, false, false).size());
    fake.log.clear();
    ASSERT_FALSE(p.firewall().apply(policyFor(state::Disconnected{}, ks)));
    EXPECT_EQ(fake.calls("FwpmFilterDeleteById0").size(), 2u);  // the fake's enumeration lists two
    EXPECT_TRUE(fake.calls("FwpmFilterAdd0").empty());
}

TEST(WindowsKillSwitch, EmptyPolicyAndReset) {
    const std::string key = toString(kSubLayerKey);
    const std::vector<std::string> emptied{"FwpmFilterEnum0 " + key, "FwpmFilterDeleteById0 41",
                                           "FwpmFilterDeleteById0 42", "FwpmSubLayerDeleteByKey0 " + key};
    {
        // Before any use: an empty policy does nothing; the reset opens a separate session that
        // is not dynamic, empties and deletes the sublayer, and closes that session.
        FakeSystem fake;
        WindowsPlatform p(fake.table());
        ASSERT_FALSE(p.firewall().apply({}));
        EXPECT_TRUE(fake.log.empty());
        p.firewall().reset();
        std::vector<std::string> want{"FwpmEngineOpen0"};
        want.insert(want.end(), emptied.begin(), emptied.end());
        want.push_back("FwpmEngineClose0");
        EXPECT_EQ(fake.log, want);
        EXPECT_EQ(fake.sessions, (std::vector<std::optional<Session>>{std::nullopt}));
        EXPECT_TRUE(fake.openHandles.empty());
    }
    {
        // With the session: an empty policy deletes every filter in one transaction; the reset
        // takes the sublayer with them and adds it again empty.
        FakeSystem fake;
        WindowsPlatform p(fake.table());
        ASSERT_FALSE(p.firewall().apply(permitsOnly(kXray, kTun)));
        fake.log.clear();
        ASSERT_FALSE(p.firewall().apply({}));
        EXPECT_EQ(fake.log, (std::vector<std::string>{"FwpmTransactionBegin0", "FwpmFilterEnum0 " + key,
                                                      "FwpmFilterDeleteById0 41", "FwpmFilterDeleteById0 42",
                                                      "FwpmTransactionCommit0"}));
        fake.log.clear();
        p.firewall().reset();
        std::vector<std::string> want = emptied;
        want.push_back("FwpmSubLayerAdd0");
        EXPECT_EQ(fake.log, want);
        EXPECT_EQ(fake.sessions.size(), 1u);
    }
    {
        FakeSystem fake;
        fake.engineOpenStatus = 0x6e4;
        WindowsPlatform p(fake.table());
        p.firewall().reset();
        EXPECT_EQ(fake.log, std::vector<std::string>{"FwpmEngineOpen0"});
    }
}

}  // namespace
}  // namespace nuo::vpn::win::testing
