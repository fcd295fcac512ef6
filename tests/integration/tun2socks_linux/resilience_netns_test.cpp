// A drop for real: Debian's v2ray as Xray and our tun2socks die in turn while connected with the
// kill switch on. From that moment until the automatic reconnect nothing leaves on the physical
// link (probes bound to it fail, and a counter on the link's way out stays at zero); the
// reconnect brings traffic back. Without the kill switch the reconnect happens too; a disconnect
// during the wait ends it and lifts the block.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tunnel_fixture.h"
#include "world.h"

namespace ns = nuo::test::netns;
namespace tn = nuo::test::tunnel;
using namespace std::chrono_literals;

namespace {

// A resolver that is neither of the two the kill switch lets through, in the server namespace.
constexpr const char* kThirdResolver = "203.0.113.53";
constexpr int kLeakPort = 9999;

// What leaves on the physical link for anything but the VPN server (and IPv6 neighbour
// discovery), counted after every output filter, ours included.
void watchLeaks() {
    ns::sh("nft -f - <<'EOF'\n"
           "table inet leakwatch {\n"
           "  chain out { type filter hook postrouting priority 300; policy accept;\n"
           "    oifname \"wan0\" meta nfproto ipv4 ip daddr != " + std::string(ns::kServerIP) + " counter\n"
           "    oifname \"wan0\" meta nfproto ipv6 ip6 daddr != { fe80::/10, ff02::/16 } counter\n"
           "  }\n"
           "}\nEOF");
}
long leaked() {
    auto j = nlohmann::json::parse(ns::sh("nft -j list table inet leakwatch").output, nullptr, false);
    long n = 0;
    if (!j.contains("nftables")) return -1;
    for (const auto& item : j["nftables"]) {
        if (!item.contains("rule")) continue;
        for (const auto& e : item["rule"]["expr"])
            if (e.contains("counter")) n += e["counter"].value("packets", 0L);
    }
    return n;
}

// Datagrams on the physical link every few milliseconds while it runs: any moment in the clear
// shows in the counter.
class Prober {
public:
    Prober() : thread_([this] {
        while (!stop_) {
            (void)ns::udpSend(tn::kHttpHost, kLeakPort, 16, ns::kWan);
            std::this_thread::sleep_for(2ms);
        }
    }) {}
    ~Prober() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Probes {
    int tcp4, udp4, tcp6;
    std::string dns;
};
// All four at once, bound to the physical link: IPv4 TCP and UDP, IPv6, DNS to the third resolver.
Probes probe() {
    auto tcp4 = std::async(std::launch::async, [] { return ns::tcpConnect(ns::kOtherIP, ns::kTcpPort, ns::kWan); });
    auto udp4 = std::async(std::launch::async, [] { return ns::udpEcho(ns::kOtherIP, 53, ns::kWan); });
    auto tcp6 = std::async(std::launch::async, [] { return ns::tcpConnect(ns::kServerIPv6, ns::kTcpPort, ns::kWan); });
    auto dns = std::async(std::launch::async, [] { return tn::dnsAsk(kThirdResolver, ns::kWan); });
    return {tcp4.get(), udp4.get(), tcp6.get(), dns.get()};
}

void expectAllBlocked(const Probes& p) {
    EXPECT_NE(p.tcp4, 0);
    EXPECT_NE(p.udp4, 0);
    EXPECT_NE(p.tcp6, 0);
    EXPECT_EQ(p.dns, "");
}

bool waitState(nuo::vpn::Manager& m, const std::string& state, std::chrono::seconds within = 20s) {
    return ns::eventually([&] { return m.Status().State == state; }, within);
}

}  // namespace

TEST(TunnelResilience, KillSwitchHoldsThroughADropUntilTheReconnect) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        tn::runInsideWorld({.moreDns = {kThirdResolver}, .prepare = [](ns::Topology& topo) {
            ASSERT_EQ(ns::sh("ip -n " + topo.server + " addr add " + kThirdResolver + "/32 dev lo").status, 0);
        }});
        return;
    }
    const auto before = ns::mainRoutes();
    watchLeaks();
    // The first wait leaves room for the probes; the later ones are short.
    auto m = tn::makeManager([](nuo::vpn::ManagerOptions& o) { o.reconnectDelays = {6s, 1s, 1s, 1s, 1s}; });
    m->SetKillSwitch(true);
    nuo::Error e = m->Connect(tn::vlessLink("none", "tcp"), "Test");
    ASSERT_FALSE(e) << e.text();
    const std::string seenFrom = tn::curl("/ip");
    ASSERT_NE(seenFrom, "");
    ASSERT_NE(tn::dnsAsk(kThirdResolver), "");  // through the tunnel

    Prober prober;
    for (const char* program : {"xray", "tun2socks"}) {
        SCOPED_TRACE(program);
        ns::crashProgram(program);
        ASSERT_TRUE(waitState(*m, "reconnecting", 5s)) << m->Status().State;
        ASSERT_TRUE(ns::eventually([] { return tn::processCount("xray") == 0 && tn::processCount("tun2socks") == 0; }));
        EXPECT_TRUE(ns::containsNone(ns::mainRoutes(), ns::tunnelRoutes(ns::kWan)));
        EXPECT_TRUE(m->Status().Blocked);
        expectAllBlocked(probe());
        // The probes ran inside the window: the reconnect has not come yet.
        EXPECT_EQ(m->Status().State, "reconnecting");
        EXPECT_EQ(m->Status().Error, std::string(program) + " process exited unexpectedly");

        ASSERT_TRUE(waitState(*m, "connected")) << m->Status().Error;
        EXPECT_FALSE(m->Status().Blocked);
        EXPECT_EQ(tn::curl("/ip"), seenFrom);
        EXPECT_NE(tn::dnsAsk(kThirdResolver), "");
        expectAllBlocked(probe());  // the new connection's own kill switch
    }
    prober.finish();
    EXPECT_EQ(leaked(), 0) << ns::sh("nft list ruleset").output;

    // Without the kill switch the reconnect happens too, and nothing is held meanwhile.
    m->SetKillSwitch(false);
    ns::crashProgram("xray");
    ASSERT_TRUE(waitState(*m, "reconnecting", 5s));
    EXPECT_FALSE(m->Status().Blocked);
    EXPECT_EQ(ns::tcpConnect(ns::kOtherIP, ns::kTcpPort, ns::kWan), 0);
    ASSERT_TRUE(waitState(*m, "connected")) << m->Status().Error;
    EXPECT_EQ(tn::curl("/ip"), seenFrom);

    // A disconnect during the wait ends the reconnect and lifts the block.
    m->SetKillSwitch(true);
    ns::crashProgram("tun2socks");
    ASSERT_TRUE(waitState(*m, "reconnecting", 5s));
    EXPECT_NE(ns::tcpConnect(ns::kOtherIP, ns::kTcpPort, ns::kWan), 0);
    EXPECT_FALSE(m->Disconnect());
    EXPECT_EQ(m->Status().State, "disconnected");
    EXPECT_FALSE(m->Status().Blocked);
    const Probes open = probe();
    EXPECT_EQ(open.tcp4, 0);
    EXPECT_EQ(open.udp4, 0);
    EXPECT_EQ(open.tcp6, 0);
    EXPECT_NE(open.dns, "");
    ns::expectAllUndone(before);
    std::this_thread::sleep_for(6500ms);  // past the wait: no attempt follows
    EXPECT_EQ(tn::processCount("xray"), 0);
    EXPECT_EQ(m->Status().State, "disconnected");
    // The counter sees what leaves when nothing blocks.
    EXPECT_GT(leaked(), 0);
}

namespace {

// The VPN server's port refuses every connection (true) or takes them again (false).
void refuseServerPort(bool refuse) {
    const std::string server = ns::env("NUO_E_SERVER");
    if (refuse) {
        ns::sh("ip netns exec " + server + " nft -f - <<'EOF'\n"
               "table inet refuse {\n"
               "  chain in { type filter hook input priority 0; policy accept;\n"
               "    ip daddr " + std::string(ns::kServerIP) + " tcp dport " + std::to_string(ns::kVlessPort) +
               " reject with tcp reset\n"
               "  }\n"
               "}\nEOF");
    } else {
        ns::sh("ip netns exec " + server + " nft delete table inet refuse");
    }
}

}  // namespace

// Xray dials its server only when traffic comes, so two running programs prove nothing: a server
// that refuses is never shown connected, neither by the reconnect after a drop nor by a connect
// of the user's, and the block stays meanwhile. A server that goes silent while connected is
// found by the watchdog.
TEST(TunnelResilience, AServerThatRefusesIsNeverShownConnected) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        tn::runInsideWorld();
        return;
    }
    const auto before = ns::mainRoutes();
    auto m = tn::makeManager([](nuo::vpn::ManagerOptions& o) {
        o.reconnectDelays = {1s};
        o.tunnelCheckTimeout = 2000ms;
        o.watchdog = {.stall = 1s, .idle = 2s, .failuresToGiveUp = 3};
    });
    m->SetKillSwitch(true);
    ASSERT_FALSE(m->Connect(tn::vlessLink("none", "tcp"), "Test"));
    const std::string seenFrom = tn::curl("/ip");
    ASSERT_NE(seenFrom, "");

    refuseServerPort(true);
    ns::crashProgram("xray");
    ASSERT_TRUE(waitState(*m, "reconnecting", 5s)) << m->Status().State;
    bool shownConnected = false;
    ASSERT_TRUE(ns::eventually([&] {
        const auto s = m->Status();
        if (s.State == "connected") shownConnected = true;
        return s.State == "error";
    }, 30s)) << m->Status().State;
    EXPECT_FALSE(shownConnected);
    EXPECT_EQ(m->Status().Error, "Reconnect failed: The VPN server does not respond");
    EXPECT_TRUE(m->Status().Blocked);
    EXPECT_NE(ns::tcpConnect(ns::kOtherIP, ns::kTcpPort, ns::kWan), 0);

    nuo::Error refused = m->Connect(tn::vlessLink("none", "tcp"), "Test");
    EXPECT_TRUE(refused.text().starts_with("The VPN server does not respond: ")) << refused.text();
    EXPECT_EQ(m->Status().State, "error");
    EXPECT_EQ(m->Status().Error, "The VPN server does not respond");
    EXPECT_TRUE(m->Status().Blocked);

    refuseServerPort(false);
    ASSERT_FALSE(m->Connect(tn::vlessLink("none", "tcp"), "Test"));
    EXPECT_EQ(tn::curl("/ip"), seenFrom);

    // Connected and idle, the server starts refusing: the watchdog's probes go unanswered.
    refuseServerPort(true);
    ASSERT_TRUE(waitState(*m, "reconnecting", 30s)) << m->Status().State;
    EXPECT_EQ(m->Status().Error, "The VPN server stopped responding");
    ASSERT_TRUE(waitState(*m, "error", 30s)) << m->Status().State;
    EXPECT_EQ(m->Status().Error, "Reconnect failed: The VPN server does not respond");
    EXPECT_TRUE(m->Status().Blocked);
    refuseServerPort(false);
    EXPECT_FALSE(m->Disconnect());
    ns::expectAllUndone(before);
}
