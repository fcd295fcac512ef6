// The data path for real: the Manager, Debian's v2ray as Xray and our tun2socks in the client
// namespace; a v2ray VLESS server, an HTTP server and a DNS responder in the server namespace.
// Applications use no proxy settings: the routes take their traffic into the adapter.
#include <cerrno>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "tunnel_fixture.h"
#include "world.h"

namespace ns = nuo::test::netns;
namespace tn = nuo::test::tunnel;

namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr int kDownloadMiB = 16;  // the sanitizers slow every byte
#else
constexpr int kDownloadMiB = 64;
#endif

class Tun2socksTunnel : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(Tun2socksTunnel, CarriesTrafficWithAndWithoutKillSwitch) {
    const auto& [security, transport] = GetParam();
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        tn::runInsideWorld({.megabytes = kDownloadMiB, .stream = [&](const ns::Topology& topo) {
            return tn::vlessServerStream(security, transport, topo.tmpDir);
        }});
        return;
    }
    // Strict reverse-path filtering everywhere: the adapter must still take the rewritten packets.
    ns::sh("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1");
    setenv("SSL_CERT_FILE", tn::certificateFile(ns::tmpDir()).c_str(), 1);  // Xray trusts the test server
    const auto before = ns::mainRoutes();
    auto m = tn::makeManager();
    nuo::Error e = m->Connect(tn::vlessLink(security, transport), "Test");
    ASSERT_FALSE(e) << e.text();
    ASSERT_EQ(m->Status().State, "connected");

    // The far side sees the VPN server's side, never the client's own addresses.
    const std::string seenFrom = tn::curl("/ip");
    EXPECT_NE(seenFrom, "");
    EXPECT_NE(seenFrom, "198.51.100.2");
    EXPECT_NE(seenFrom, "10.0.85.2");
    EXPECT_EQ(tn::downloadSha256("/download"), ns::env("NUO_E_SHA256"));
    EXPECT_EQ(tn::parallelRequests(200), 200);
    for (const char* dns : {"1.1.1.1", "8.8.8.8"}) {
        const std::string asker = tn::dnsAsk(dns);
        EXPECT_NE(asker, "") << dns;
        EXPECT_NE(asker, "198.51.100.2") << dns;
    }
    EXPECT_TRUE(ns::eventually([&] {
        auto s = m->Status();
        return s.BytesDown >= kDownloadMiB * 1024LL * 1024 && s.BytesUp > 0;
    }));
    auto counters = tn::tun2socksCounters();
    EXPECT_GE(counters.value("tcpFlows", 0), 202) << counters;
    EXPECT_GE(counters.value("udpAssociations", 0), 2) << counters;
    EXPECT_EQ(counters.value("malformed", -1), 0) << counters;
    // Every connection has ended, so has every flow entry; on a busy machine a late SYN's entry
    // waits out the 30 s tun2socks gives the kernel to take a connection.
    EXPECT_TRUE(ns::eventually([] { return tn::tun2socksCounters().value("tcpFlowEntries", -1) == 0; },
                               std::chrono::seconds(45)))
        << tn::tun2socksCounters();

    m->SetKillSwitch(true);
    EXPECT_EQ(tn::curl("/ip"), seenFrom);
    EXPECT_NE(tn::dnsAsk("1.1.1.1"), "");
    // Probes bound to the physical link fail: TCP, UDP and IPv6.
    EXPECT_EQ(ns::tcpConnect(tn::kHttpHost, 80, ns::kWan), ECONNREFUSED);
    EXPECT_NE(ns::udpEcho("1.1.1.1", 53, ns::kWan), 0);
    EXPECT_NE(ns::tcpConnect(ns::kServerIPv6, ns::kTcpPort, ns::kWan), 0);

    EXPECT_FALSE(m->Disconnect());
    ns::expectAllUndone(before);
    EXPECT_EQ(tn::processCount("tun2socks"), 0);
}

#ifdef NUO_T2S_ALL_LINKS
INSTANTIATE_TEST_SUITE_P(Links, Tun2socksTunnel,
                         ::testing::Values(std::tuple{"none", "ws"}, std::tuple{"tls", "tcp"}, std::tuple{"tls", "ws"}),
                         [](const auto& p) { return std::get<0>(p.param) + "_" + std::get<1>(p.param); });
#else
INSTANTIATE_TEST_SUITE_P(Link, Tun2socksTunnel, ::testing::Values(std::tuple{"none", "tcp"}),
                         [](const auto& p) { return std::get<0>(p.param) + "_" + std::get<1>(p.param); });
#endif

}  // namespace
