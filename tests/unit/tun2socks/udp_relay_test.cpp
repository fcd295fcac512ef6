// The association table against a SOCKS server that takes connections and never answers, so every
// association stays half made and holds its control connection.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "packets.h"
#include "tun2socks/udp_relay.h"

namespace nuo::tun2socks {
namespace {

using asio::ip::tcp;
using test::ip;

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

struct Fixture {
    asio::io_context io;
    tcp::acceptor silentProxy{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    Counters counters;
    UdpRelay udp{io, silentProxy.local_endpoint(), counters, [](std::span<const uint8_t>) {}};

    Fixture() {
        // A control connection per association: more than the usual soft limit of 1024.
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    void send(uint16_t fromPort, uint16_t toPort = 9999) {
        auto bytes = test::udpPacket({ip("10.0.85.2"), fromPort}, {ip("203.0.113.20"), toPort}, "x");
        Packet p;
        ASSERT_EQ(p.parse(bytes), PacketKind::udp);
        udp.send(p);
        io.poll();
    }
};

TEST(Tun2socksUdpRelay, FullTableEndsTheLeastRecentlyUsedAssociation) {
    Fixture f;
    const size_t before = openDescriptors();
    constexpr uint16_t kFirst = 20000;
    for (uint16_t i = 0; i < UdpRelay::kMaxAssociations; ++i) f.send(kFirst + i);
    ASSERT_EQ(f.udp.size(), UdpRelay::kMaxAssociations);
    f.send(kFirst);  // the first source is used again: the second is now the oldest
    for (uint16_t i = 0; i < 100; ++i) f.send(static_cast<uint16_t>(kFirst + UdpRelay::kMaxAssociations + i));
    EXPECT_EQ(f.udp.size(), UdpRelay::kMaxAssociations);
    EXPECT_LE(openDescriptors(), before + UdpRelay::kMaxAssociations);
    const uint64_t made = f.counters.udpAssociations;
    f.send(kFirst);
    EXPECT_EQ(f.counters.udpAssociations, made) << "the source used again was ended";
    f.send(kFirst + 1);
    EXPECT_EQ(f.counters.udpAssociations, made + 1) << "the oldest source was not ended";
}

TEST(Tun2socksUdpRelay, IdleAssociationsEndSoonerWhenTheyOnlyCarriedDns) {
    Fixture f;
    f.send(30000, 53);
    f.send(30001, 53);
    f.send(30001, 443);  // no longer only DNS
    f.send(30002, 443);
    const auto now = std::chrono::steady_clock::now();
    f.udp.sweep(now + UdpRelay::kDnsIdle - std::chrono::seconds(1));
    EXPECT_EQ(f.udp.size(), 3u);
    f.udp.sweep(now + UdpRelay::kDnsIdle);
    EXPECT_EQ(f.udp.size(), 2u);
    f.udp.sweep(now + UdpRelay::kIdle);
    EXPECT_EQ(f.udp.size(), 0u);
}

}  // namespace
}  // namespace nuo::tun2socks
