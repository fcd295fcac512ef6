// What applications can make tun2socks hold without holding anything themselves: UDP from a new
// source port per datagram (glibc's resolver does this), and connects closed before they complete.
// tun2socks alone, with v2ray as a plain SOCKS5 server in the server namespace.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tunnel_fixture.h"
#include "world.h"

namespace ns = nuo::test::netns;
namespace tn = nuo::test::tunnel;

namespace {

constexpr int kSocksPort = 1080;
constexpr int kSources = 30000;
// tun2socks keeps at most 4096 TCP flows (one descriptor each while their SOCKS connect is under
// way) and 1024 UDP associations (two each).
constexpr size_t kDescriptorLimit = 4096 + 2 * 1024 + 64;
#ifdef __SANITIZE_ADDRESS__
constexpr long kRssLimitKiB = 256 * 1024;  // the sanitizers' shadow memory and quarantine
constexpr std::chrono::seconds kReadWithin{180};
#else
constexpr long kRssLimitKiB = 64 * 1024;
constexpr std::chrono::seconds kReadWithin{60};
#endif

size_t descriptors(int pid) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<size_t>(std::distance(it, {}));
}

sockaddr_in farEnd(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, tn::kHttpHost, &a.sin_addr);
    return a;
}

// One datagram from a socket of its own, so from a new source port.
void sendFromNewSource(const sockaddr_in& to) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    (void)!sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
}

// A connect given up at once: the SYN leaves, nothing answers what follows.
void abandonConnect(const sockaddr_in& to) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)!connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
}

}  // namespace

TEST(Tun2socksTables, StayBoundedUnderFloodsOfSourcesAndAbandonedConnects) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        std::string error;
        auto topo = ns::Topology::create(error);
        ASSERT_TRUE(topo) << error;
        auto socks = tn::startSocksServer(topo->server, topo->tmpDir, ns::kGateway, kSocksPort);
        ASSERT_TRUE(socks) << "v2ray did not start";
        std::string log;
        EXPECT_TRUE(topo->waitInner(topo->startInner(), log)) << log;
        return;
    }
    setenv("TUN2SOCKS_COUNTERS_FILE", tn::countersFile().c_str(), 1);
    tn::Child t2s({NUO_TUN2SOCKS, "-device", "tun://t2s0", "-proxy",
                   std::string("socks5://") + ns::kGateway + ":" + std::to_string(kSocksPort), "-loglevel", "silent"});
    ASSERT_TRUE(ns::eventually([] { return std::filesystem::exists("/sys/class/net/t2s0"); }));
    // A queue that holds both floods whole, so that tun2socks sees every packet of them.
    ASSERT_EQ(ns::sh("ip addr add 10.0.85.2/24 dev t2s0 && ip link set t2s0 txqueuelen " + std::to_string(2 * kSources) +
                     " up && ip route add " + std::string(tn::kHttpHost) + "/32 dev t2s0 2>&1").status, 0);

    size_t most = 0;
    long mostRss = 0;
    auto sample = [&] {
        most = std::max(most, descriptors(t2s.pid()));
        mostRss = std::max(mostRss, tn::rssKiB(t2s.pid()));
    };
    const sockaddr_in udpTo = farEnd(9), tcpTo = farEnd(ns::kTcpPort);
    for (int i = 1; i <= kSources; ++i) {
        sendFromNewSource(udpTo);
        abandonConnect(tcpTo);
        if (i % 1000 == 0) sample();
    }
    // Until it has read the floods.
    ASSERT_TRUE(ns::eventually(
        [&] {
            sample();
            auto c = tn::tun2socksCounters();  // discarded when tun2socks did not answer in time
            return c.is_object() && c.value("packetsIn", 0) >= 2 * kSources;
        },
        kReadWithin))
        << tn::tun2socksCounters();
    EXPECT_LE(most, kDescriptorLimit) << tn::tun2socksCounters();
    EXPECT_LE(mostRss, kRssLimitKiB);

    // New connections still go through. The SOCKS server may still be busy with the flood's
    // sessions: the application tries again.
    EXPECT_TRUE(ns::eventually([] { return ns::tcpConnect(tn::kHttpHost, ns::kTcpPort) == 0; }, std::chrono::seconds(20)));
    EXPECT_TRUE(ns::eventually([] { return ns::udpEcho(tn::kHttpHost, 53) == 0; }, std::chrono::seconds(20)));
    auto c = tn::tun2socksCounters();
    EXPECT_LE(c.value("tcpFlowEntries", -1), 4096) << c;
    EXPECT_LE(c.value("udpAssociationEntries", -1), 1024) << c;
}
