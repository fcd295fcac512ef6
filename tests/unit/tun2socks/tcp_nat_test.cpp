#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "packets.h"
#include "tun2socks/tcp_nat.h"

namespace nuo::tun2socks {
namespace {

using test::ip;

const Endpoint kApp{ip("10.0.85.2"), 40000}, kFar{ip("203.0.113.80"), 80};
constexpr uint16_t kListen = 34567;

struct Fixture {
    std::vector<uint64_t> removed, evicted;
    TcpNat nat{[this](uint64_t id, bool byEviction) { (byEviction ? evicted : removed).push_back(id); }};
    std::array<uint8_t, 128> out{};
    Fixture() {
        EXPECT_TRUE(nat.setAdapter(ip("10.0.85.2"), 24));
        nat.setListenPort(kListen);
    }
    // Feeds one packet; returns the verdict and leaves the (rewritten) packet in `last`.
    TcpVerdict feed(std::vector<uint8_t> bytes, int64_t now = 0, TcpFlow** flow = nullptr) {
        last = std::move(bytes);
        Packet p;
        EXPECT_EQ(p.parse(last), PacketKind::tcp);
        return nat.handle(p, now, flow);
    }
    Packet lastPacket() {
        Packet p;
        EXPECT_EQ(p.parse(last), PacketKind::tcp);
        EXPECT_TRUE(checksumsValid(p));
        return p;
    }
    // SYN, SOCKS connected, listener accepted: the flow's NAT endpoint.
    Endpoint open(uint64_t& id) {
        TcpFlow* f = nullptr;
        EXPECT_EQ(feed(test::tcpPacket(kApp, kFar, kSyn, 500, "", 20), 0, &f), TcpVerdict::newFlow);
        id = f->id;
        const Endpoint natEnd = f->nat;
        EXPECT_GT(nat.connected(id, out.data(), 0), 0u);
        EXPECT_EQ(nat.accepted(natEnd), id);
        return natEnd;
    }
    std::vector<uint8_t> last;
};

// The kernel leaves the checksum of a local socket's SYN unfinished on an adapter with offload;
// written again later as a packet of ours, with no header to say so, it must be whole.
TEST(Tun2socksTcpNat, AHeldSynThatCameUnfinishedIsWrittenFinished) {
    Fixture f;
    auto bytes = test::unfinished(test::tcpPacket(kApp, kFar, kSyn, 500, "", 20));
    Packet p;
    ASSERT_EQ(p.parse(bytes, UnfinishedSum{20, 16}), PacketKind::tcp);
    TcpFlow* flow = nullptr;
    ASSERT_EQ(f.nat.handle(p, 0, &flow), TcpVerdict::newFlow);
    const size_t n = f.nat.connected(flow->id, f.out.data(), 0);
    Packet syn;
    ASSERT_EQ(syn.parse({f.out.data(), n}), PacketKind::tcp);
    EXPECT_FALSE(syn.unfinishedSum());
    EXPECT_TRUE(checksumsValid(syn));
    EXPECT_EQ(syn.destination(), (Endpoint{ip("10.0.85.2"), kListen}));
}

TEST(Tun2socksTcpNat, HeldSynGoesToTheListenerOnceConnected) {
    Fixture f;
    TcpFlow* flow = nullptr;
    ASSERT_EQ(f.feed(test::tcpPacket(kApp, kFar, kSyn, 500, "", 20), 0, &flow), TcpVerdict::newFlow);
    const uint64_t id = flow->id;
    const Endpoint nat = flow->nat;
    EXPECT_EQ(nat.addr, ip("10.0.85.254"));
    // Retransmitted SYNs wait with it.
    EXPECT_EQ(f.feed(test::tcpPacket(kApp, kFar, kSyn, 500, "", 20)), TcpVerdict::drop);

    size_t n = f.nat.connected(id, f.out.data(), 0);
    ASSERT_EQ(n, 60u);
    Packet syn;
    ASSERT_EQ(syn.parse({f.out.data(), n}), PacketKind::tcp);
    EXPECT_EQ(syn.source(), nat);
    EXPECT_EQ(syn.destination(), (Endpoint{ip("10.0.85.2"), kListen}));
    EXPECT_EQ(syn.tcpSeq(), 500u);
    EXPECT_TRUE(checksumsValid(syn));

    // The listener's answer goes back as the far end's.
    ASSERT_EQ(f.feed(test::tcpPacket({ip("10.0.85.2"), kListen}, nat, kSyn | kAck)), TcpVerdict::forward);
    EXPECT_EQ(f.lastPacket().source(), kFar);
    EXPECT_EQ(f.lastPacket().destination(), kApp);
    // And the application's next packets go to the listener.
    ASSERT_EQ(f.feed(test::tcpPacket(kApp, kFar, kAck, 501, "GET /")), TcpVerdict::forward);
    EXPECT_EQ(f.lastPacket().source(), nat);
    EXPECT_EQ(f.nat.accepted(nat), id);
    EXPECT_EQ(f.nat.accepted(nat), std::nullopt);  // once only
}

TEST(Tun2socksTcpNat, RefusedConnectAnswersTheSynWithAReset) {
    Fixture f;
    TcpFlow* flow = nullptr;
    ASSERT_EQ(f.feed(test::tcpPacket(kApp, kFar, kSyn, 500), 0, &flow), TcpVerdict::newFlow);
    const uint64_t id = flow->id;
    size_t n = f.nat.refused(id, f.out.data());
    Packet rst;
    ASSERT_EQ(rst.parse({f.out.data(), n}), PacketKind::tcp);
    EXPECT_EQ(rst.tcpFlags(), kRst | kAck);
    EXPECT_EQ(rst.source(), kFar);
    EXPECT_EQ(rst.destination(), kApp);
    EXPECT_EQ(load32(f.out.data() + 28), 501u);  // acknowledges the SYN
    EXPECT_TRUE(checksumsValid(rst));
    EXPECT_EQ(f.nat.size(), 0u);
    EXPECT_EQ(f.removed, std::vector<uint64_t>{id});
}

TEST(Tun2socksTcpNat, FlowEndsWithItsConnection) {
    struct Case {
        const char* name;
        bool appSide;   // who sends the first closing packet
        uint8_t flags;  // kRst, or kFin answered by a FIN from the other side
        int64_t goneAtMs;
    };
    const Case cases[] = {
        {"reset from the application", true, kRst | kAck, 0},
        {"reset from the kernel side", false, kRst | kAck, 0},
        {"FIN both ways, application first", true, kFin | kAck, TcpNat::kFinLingerMs},
        {"FIN both ways, kernel side first", false, kFin | kAck, TcpNat::kFinLingerMs},
    };
    for (const auto& c : cases) {
        Fixture f;
        uint64_t id = 0;
        const Endpoint nat = f.open(id);
        auto fromApp = [&](uint8_t fl) { return f.feed(test::tcpPacket(kApp, kFar, fl), 0); };
        auto fromKernel = [&](uint8_t fl) { return f.feed(test::tcpPacket({ip("10.0.85.2"), kListen}, nat, fl), 0); };
        EXPECT_EQ(c.appSide ? fromApp(c.flags) : fromKernel(c.flags), TcpVerdict::forward) << c.name;
        if (c.flags & kFin) {
            f.nat.sweep(100000);
            EXPECT_EQ(f.nat.size(), 1u) << c.name << ": half-closed stays";
            EXPECT_EQ(c.appSide ? fromKernel(c.flags) : fromApp(c.flags), TcpVerdict::forward) << c.name;
        }
        f.nat.sweep(c.goneAtMs - 1);
        if (c.goneAtMs > 0) {
            EXPECT_EQ(f.nat.size(), 1u) << c.name;
        }
        f.nat.sweep(c.goneAtMs);
        EXPECT_EQ(f.nat.size(), 0u) << c.name;
        EXPECT_EQ(f.removed, std::vector<uint64_t>{id}) << c.name;
        EXPECT_EQ(fromApp(kAck), TcpVerdict::drop) << c.name;
    }
}

TEST(Tun2socksTcpNat, StrayPacketsAndTimeouts) {
    Fixture f;
    EXPECT_EQ(f.feed(test::tcpPacket(kApp, kFar, kAck)), TcpVerdict::drop);
    EXPECT_EQ(f.feed(test::tcpPacket(kApp, kFar, kSyn | kAck)), TcpVerdict::drop);
    EXPECT_EQ(f.feed(test::tcpPacket({ip("10.0.85.2"), kListen}, {ip("10.0.85.254"), 10000}, kAck)), TcpVerdict::drop);
    // Opened but never taken by the listener; and a relay that ended without FINs.
    TcpFlow* flow = nullptr;
    ASSERT_EQ(f.feed(test::tcpPacket(kApp, kFar, kSyn), 0, &flow), TcpVerdict::newFlow);
    f.nat.connected(flow->id, f.out.data(), 0);
    f.nat.sweep(TcpNat::kAcceptWithinMs - 1);
    EXPECT_EQ(f.nat.size(), 1u);
    f.nat.sweep(TcpNat::kAcceptWithinMs);
    EXPECT_EQ(f.nat.size(), 0u);
    uint64_t id = 0;
    f.open(id);
    f.nat.relayEnded(id, 1000);
    f.nat.sweep(1000 + TcpNat::kRelayEndedMs);
    EXPECT_EQ(f.nat.size(), 0u);
}

TEST(Tun2socksTcpNat, SpareAddressesAndPorts) {
    TcpNat nat;
    EXPECT_FALSE(nat.setAdapter(ip("10.0.85.2"), 31));  // no room
    EXPECT_FALSE(nat.hasAdapter());
    ASSERT_TRUE(nat.setAdapter(ip("10.0.85.1"), 30));   // .0 network, .3 broadcast: .2 only
    nat.setListenPort(kListen);
    // Past the table's limit the ports of evicted flows come round again, never one in use.
    std::set<uint16_t> live;
    std::vector<uint8_t> bytes;
    const size_t ports = 65536 - TcpNat::kFirstNatPort;
    for (size_t i = 0; i < ports + TcpNat::kMaxFlows; ++i) {
        bytes = test::tcpPacket({ip("10.0.85.1"), static_cast<uint16_t>(1 + i % 30000)},  // below the listener port
                                {ip("203.0.113.80"), static_cast<uint16_t>(1 + i / 30000)}, kSyn);
        Packet p;
        p.parse(bytes);
        TcpFlow* flow = nullptr;
        ASSERT_EQ(nat.handle(p, 0, &flow), TcpVerdict::newFlow) << i;
        EXPECT_EQ(flow->nat.addr, ip("10.0.85.2"));
        if (i >= TcpNat::kMaxFlows) live.erase(static_cast<uint16_t>(TcpNat::kFirstNatPort + (i - TcpNat::kMaxFlows) % ports));
        EXPECT_TRUE(live.insert(flow->nat.port).second) << i;
    }
    EXPECT_EQ(nat.size(), TcpNat::kMaxFlows);
    EXPECT_TRUE(nat.setAdapter(ip("10.0.86.2"), 24));
    EXPECT_EQ(nat.size(), 0u);  // a new address drops the old flows
}

TEST(Tun2socksTcpNat, FullTableDropsTheLeastRecentlyUsedFlow) {
    Fixture f;
    uint64_t kept = 0;
    const Endpoint nat = f.open(kept);
    uint16_t port = 1000;
    auto newSyn = [&] { return f.feed(test::tcpPacket({kApp.addr, port++}, kFar, kSyn)); };
    while (f.nat.size() < TcpNat::kMaxFlows) ASSERT_EQ(newSyn(), TcpVerdict::newFlow);
    ASSERT_TRUE(f.evicted.empty());

    // A packet either way makes the flow the most recently used: a table's worth of new flows
    // pushes out every other one.
    const std::pair<const char*, std::vector<uint8_t>> uses[] = {
        {"from the application", test::tcpPacket(kApp, kFar, kAck)},
        {"from the kernel side", test::tcpPacket({ip("10.0.85.2"), kListen}, nat, kAck)},
    };
    for (const auto& [name, packet] : uses) {
        EXPECT_EQ(f.feed(packet), TcpVerdict::forward) << name;
        const size_t evictedBefore = f.evicted.size();
        for (size_t i = 1; i < TcpNat::kMaxFlows; ++i) ASSERT_EQ(newSyn(), TcpVerdict::newFlow) << name;
        EXPECT_EQ(f.nat.size(), TcpNat::kMaxFlows) << name;
        EXPECT_EQ(f.evicted.size() - evictedBefore, TcpNat::kMaxFlows - 1) << name;
        EXPECT_NE(f.nat.find(kept), nullptr) << name;
    }
    // Untouched, it goes with the next new flow; its packets no longer pass.
    ASSERT_EQ(newSyn(), TcpVerdict::newFlow);
    EXPECT_EQ(f.evicted.back(), kept);
    EXPECT_EQ(f.nat.find(kept), nullptr);
    EXPECT_EQ(f.feed(test::tcpPacket(kApp, kFar, kAck)), TcpVerdict::drop);
    EXPECT_TRUE(f.removed.empty());
}

}  // namespace
}  // namespace nuo::tun2socks
