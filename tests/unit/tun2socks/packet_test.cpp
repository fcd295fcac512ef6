/*
 * Checks how Packet sorts raw IPv4 bytes, rewrites their endpoints and keeps their checksums
 * right. Packets come mainly from the test:: helpers and are then damaged, marked or rewritten
 * before the result is read through Packet or from the bytes. Packet works in the caller's buffer,
 * so a setter changes the very vector that was parsed, and that vector has to outlive the Packet's
 * use. The unfinished-checksum tests follow such a packet from the frame header through parsing
 * and rewriting to the finished sum.
 */
#include <array>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "packets.h"
#include "tun2socks/frame_header.h"
#include "tun2socks/packet.h"

namespace nuo::tun2socks {
namespace {

using test::ip;

const Endpoint kApp{ip("10.0.85.2"), 40000}, kFar{ip("203.0.113.80"), 80};

struct ParseCase {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    PacketKind kind;
};

// Applies `change` to a complete 48-byte SYN: 20 bytes of IP header, 20 of TCP, 4 of options and 4
// of payload. The checksums are already in place, so a change to the IP header that is meant to
// get past the header checksum has to redo it, zeroing bytes 10 and 11 first.
std::vector<uint8_t> tcpWith(const std::function<void(std::vector<uint8_t>&)>& change) {
    auto p = test::tcpPacket(kApp, kFar, kSyn, 1, "data", 4);
    change(p);
    return p;
}

TEST(Tun2socksPacket, ParseSortsPackets) {
    // The low half of byte 0 gives the IP header's length in 4-byte words: 0x44 says 16 bytes, and
    // 0x4f says 60 in a packet of 20. The TCP data offset, in the high half of byte 32, works
    // alike: 0x40 gives 16 bytes, less than the fixed header, and 0xf0 gives 60 where only 28
    // follow the IP header.
    const ParseCase cases[] = {
        {"tcp", [] { return test::tcpPacket(kApp, kFar, kSyn); }, PacketKind::tcp},
        {"tcp with options", [] { return test::tcpPacket(kApp, kFar, kSyn, 1, "x", 12); }, PacketKind::tcp},
        {"udp", [] { return test::udpPacket(kApp, kFar, "q"); }, PacketKind::udp},
        {"empty udp", [] { return test::udpPacket(kApp, kFar, ""); }, PacketKind::udp},
        {"ipv6", [] { return std::vector<uint8_t>{0x60, 0, 0, 0, 0, 0, 58, 64}; }, PacketKind::ipv6},
        {"icmp", [] { return tcpWith([](auto& p) { p[9] = 1; store16(p.data() + 10, 0); store16(p.data() + 10, checksum(p.data(), 20)); }); },
         PacketKind::otherProtocol},
        {"fragment", [] { return tcpWith([](auto& p) { p[6] = 0x20; store16(p.data() + 10, 0); store16(p.data() + 10, checksum(p.data(), 20)); }); },
         PacketKind::fragment},
        {"empty", [] { return std::vector<uint8_t>{}; }, PacketKind::malformed},
        {"version 5", [] { return tcpWith([](auto& p) { p[0] = 0x55; }); }, PacketKind::malformed},
        {"header shorter than 20", [] { return tcpWith([](auto& p) { p[0] = 0x44; }); }, PacketKind::malformed},
        {"header longer than packet", [] { return std::vector<uint8_t>{0x4f, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}; },
         PacketKind::malformed},
        {"truncated", [] { return tcpWith([](auto& p) { p.pop_back(); }); }, PacketKind::malformed},
        {"trailing bytes", [] { return tcpWith([](auto& p) { p.push_back(0); }); }, PacketKind::malformed},
        {"bad header checksum", [] { return tcpWith([](auto& p) { p[8] ^= 1; }); }, PacketKind::malformed},
        {"tcp offset too small", [] { return tcpWith([](auto& p) { p[32] = 0x40; }); }, PacketKind::malformed},
        {"tcp offset past end", [] { return tcpWith([](auto& p) { p[32] = 0xf0; }); }, PacketKind::malformed},
        {"udp length wrong", [] {
             auto p = test::udpPacket(kApp, kFar, "abc");
             // The UDP length field is at 20 + 4; the datagram really has 8 + 3 = 11 bytes.
             store16(p.data() + 24, 9);
             return p;
         }, PacketKind::malformed},
        {"tcp header cut", [] {
             auto p = test::udpPacket(kApp, kFar, "abc");  // 11 bytes after the IP header
             p[9] = kProtoTcp;
             // The header checksum covers the protocol byte, so it is summed again. Otherwise the
             // packet would be refused for that, and not for having too few bytes for a 20-byte
             // TCP header.
             store16(p.data() + 10, 0);
             store16(p.data() + 10, checksum(p.data(), 20));
             return p;
         }, PacketKind::malformed},
    };
    for (const auto& c : cases) {
        auto bytes = c.make();
        Packet p;
        EXPECT_EQ(p.parse(bytes), c.kind) << c.name;
    }
}

TEST(Tun2socksPacket, RewriteKeepsChecksumsValid) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Endpoint spare{ip("10.0.85.254"), 10000}, listener{ip("10.0.85.2"), 34567};
    const Case cases[] = {
        {"tcp syn with options", test::tcpPacket(kApp, kFar, kSyn, 77, "", 20)},
        {"tcp odd payload", test::tcpPacket(kApp, kFar, kAck, 77, "abcde")},
        {"udp", test::udpPacket(kApp, kFar, "payload")},
        {"udp all ones", test::udpPacket({0xffffffff, 0xffff}, {0xffffffff, 0xffff}, std::string(7, '\xff'))},
    };
    // Copied, since the table is const and the setters write into the bytes.
    for (auto c : cases) {
        Packet p;
        ASSERT_NE(p.parse(c.bytes), PacketKind::malformed) << c.name;
        p.setSource(spare);
        p.setDestination(listener);
        EXPECT_EQ(p.source(), spare) << c.name;
        EXPECT_EQ(p.destination(), listener) << c.name;
        EXPECT_TRUE(checksumsValid(p)) << c.name;
        // The second rewrite starts from the sums the first one left, so it also shows that
        // updates can follow one another.
        p.setSource(kFar);
        p.setDestination(kApp);
        EXPECT_TRUE(checksumsValid(p)) << c.name;
    }
}

// What the kernel does with such a packet when it must finish the checksum.
void finish(std::vector<uint8_t>& p, size_t sumOffset) {
    uint8_t* l4 = p.data() + kIpv4HeaderLen;
    // The field is summed along with the rest: it already holds the pseudo-header's sum, and
    // zeroing it first would lose the addresses, protocol and length. The start is right only for
    // an IP header without options.
    store16(l4 + sumOffset, checksum(l4, p.size() - kIpv4HeaderLen));
}

// The checksum field covers only the pseudo-header here, so a rewrite must bring the address
// change into it but not the port change: the ports lie in the segment and are added when the sum
// is finished. Counting them twice would make the last check fail.
TEST(Tun2socksPacket, RewriteOfAnUnfinishedChecksumFinishesValid) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint16_t sumOffset;
    };
    const Endpoint spare{ip("10.0.85.254"), 10000}, listener{ip("10.0.85.2"), 34567};
    const Case cases[] = {
        {"tcp with payload", test::unfinished(test::tcpPacket(kApp, kFar, kAck, 77, "abcde")), 16},
        {"tcp with options", test::unfinished(test::tcpPacket(kApp, kFar, kSyn, 77, "", 20)), 16},
        {"udp", test::unfinished(test::udpPacket(kApp, kFar, "payload")), 6},
        {"all ones", test::unfinished(test::udpPacket({0xffffffff, 0xffff}, {0xffffffff, 0xffff}, std::string(7, '\xff'))), 6},
    };
    for (auto c : cases) {
        Packet p;
        ASSERT_NE(p.parse(c.bytes, UnfinishedSum{20, c.sumOffset}), PacketKind::malformed) << c.name;
        EXPECT_TRUE(checksumsValid(p)) << c.name;
        p.setSource(spare);
        p.setDestination(listener);
        EXPECT_TRUE(checksumsValid(p)) << c.name;
        ASSERT_TRUE(p.unfinishedSum()) << c.name;
        EXPECT_EQ(p.unfinishedSum()->start, 20) << c.name;
        EXPECT_EQ(p.unfinishedSum()->offset, c.sumOffset) << c.name;
        // The setters changed c.bytes itself, so this finishes the rewritten packet. It is then
        // parsed without an UnfinishedSum, so that its checksum is judged as a complete one.
        finish(c.bytes, c.sumOffset);
        Packet done;
        ASSERT_NE(done.parse(c.bytes), PacketKind::malformed) << c.name;
        EXPECT_EQ(done.source(), spare) << c.name;
        EXPECT_TRUE(checksumsValid(done)) << c.name;
    }
}

// The start must be 20, where the segment begins, and the offset must fit the protocol: 16 for
// TCP, 6 for UDP. The first and third calls give the other protocol's offset, the second moves the
// start, and the last shows the same UDP packet pass with the right pair.
TEST(Tun2socksPacket, AnUnfinishedChecksumElsewhereThanTheFieldIsRefused) {
    auto tcp = test::unfinished(test::tcpPacket(kApp, kFar, kAck, 77, "abc"));
    auto udp = test::unfinished(test::udpPacket(kApp, kFar, "abc"));
    Packet p;
    EXPECT_EQ(p.parse(tcp, UnfinishedSum{20, 6}), PacketKind::malformed);
    EXPECT_EQ(p.parse(tcp, UnfinishedSum{24, 16}), PacketKind::malformed);
    EXPECT_EQ(p.parse(udp, UnfinishedSum{20, 16}), PacketKind::malformed);
    EXPECT_EQ(p.parse(udp, UnfinishedSum{20, 6}), PacketKind::udp);
}

TEST(Tun2socksPacket, FrameHeaderCarriesTheUnfinishedChecksumBothWays) {
    auto bytes = test::unfinished(test::tcpPacket(kApp, kFar, kAck, 77, "abc", 12));
    std::array<uint8_t, kFrameHeaderSize> header{};
    // The header length comes in as 0 but is expected to go out as 52, so it has to be worked out
    // from the parsed packet and not copied from what was read.
    VirtioNetHeader read{kVirtioNeedsChecksum, kVirtioGsoNone, 0, 0, 20, 16};
    std::memcpy(header.data(), &read, sizeof read);
    const FrameHeader in = readFrameHeader(header);
    ASSERT_TRUE(in.carried);
    ASSERT_TRUE(in.unfinished);
    Packet p;
    ASSERT_EQ(p.parse(bytes, in.unfinished), PacketKind::tcp);
    writeFrameHeader(header, p);
    VirtioNetHeader out{};
    std::memcpy(&out, header.data(), sizeof out);
    EXPECT_EQ(out.flags, kVirtioNeedsChecksum);
    EXPECT_EQ(out.checksumStart, 20);
    EXPECT_EQ(out.checksumOffset, 16);
    EXPECT_EQ(out.headersLength, 20 + 20 + 12);  // the kernel keeps the headers in one piece

    // The same bytes, now parsed as finished: the header still holds the values written above, so
    // writing must clear all of it.
    ASSERT_EQ(p.parse(bytes), PacketKind::tcp);
    writeFrameHeader(header, p);
    EXPECT_EQ(header, (std::array<uint8_t, kFrameHeaderSize>{}));
    EXPECT_FALSE(readFrameHeader(header).unfinished);

    VirtioNetHeader super{0, 1 /* TCPv4 segmentation */, 54, 1448, 0, 0};
    std::memcpy(header.data(), &super, sizeof super);
    EXPECT_FALSE(readFrameHeader(header).carried);
}

TEST(Tun2socksPacket, UdpWithoutChecksumStaysWithout) {
    auto bytes = test::udpPacket(kApp, kFar, "x");
    // Zero in the IPv4 UDP checksum field, at 20 + 6, means that the sender computed none.
    // Updating it like a real sum would turn it into a wrong one, so the rewrite has to leave it
    // alone.
    store16(bytes.data() + 26, 0);
    Packet p;
    ASSERT_EQ(p.parse(bytes), PacketKind::udp);
    p.setDestination({ip("1.1.1.1"), 53});
    EXPECT_EQ(load16(bytes.data() + 26), 0);
    EXPECT_TRUE(checksumsValid(p));
}

TEST(Tun2socksPacket, MadePacketsParseWithValidChecksums) {
    std::vector<uint8_t> buf(40);  // room for either packet
    // The payload goes in first, at 20 + 8, because writeUdpHeaders includes it in the checksum.
    std::memcpy(buf.data() + 28, "hello", 5);
    Packet p;
    ASSERT_EQ(p.parse({buf.data(), writeUdpHeaders(buf.data(), kFar, kApp, 5, 9)}), PacketKind::udp);
    EXPECT_TRUE(checksumsValid(p));
    EXPECT_EQ(std::string(p.udpPayload().begin(), p.udpPayload().end()), "hello");
    // Overwrites the UDP packet, which took 20 + 8 + 5 = 33 bytes; this one needs all 40, for two
    // 20-byte headers.
    ASSERT_EQ(p.parse({buf.data(), writeTcpControl(buf.data(), kFar, kApp, kRst | kAck, 0, 5)}), PacketKind::tcp);
    EXPECT_TRUE(checksumsValid(p));
    EXPECT_EQ(p.tcpFlags(), kRst | kAck);
    EXPECT_EQ(p.source(), kFar);
}

}  // namespace
}  // namespace nuo::tun2socks
