/*
 * Builds the IPv4 packets that the tests feed in. The headers come from the same writers that the
 * packet tests check; tcpPacket then extends the result and sums it again. A packet passed through
 * unfinished goes back to the state before its segment was summed.
 */
#include "packets.h"

#include <arpa/inet.h>

#include <cstring>

namespace nuo::tun2socks::test {

uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

std::vector<uint8_t> tcpPacket(Endpoint from, Endpoint to, uint8_t flags, uint32_t seq, const std::string& payload,
                               size_t optionBytes) {
    std::vector<uint8_t> p(kIpv4HeaderLen + kTcpHeaderLen + optionBytes + payload.size());
    writeTcpControl(p.data(), from, to, flags, seq, 0);
    // Grow the segment: options (NOPs) and payload, then the lengths and checksums again.
    uint8_t* tcp = p.data() + kIpv4HeaderLen;
    std::memset(tcp + kTcpHeaderLen, 1, optionBytes);
    std::memcpy(tcp + kTcpHeaderLen + optionBytes, payload.data(), payload.size());
    // The length is stored in 4-byte words in the upper four bits, so optionBytes must be a
    // multiple of 4 and at most 40: 20 gives 40 / 4 = 10, stored as 0xa0.
    tcp[12] = static_cast<uint8_t>(((kTcpHeaderLen + optionBytes) / 4) << 4);
    store16(p.data() + 2, static_cast<uint16_t>(p.size()));
    store16(p.data() + 10, 0);
    store16(p.data() + 10, checksum(p.data(), kIpv4HeaderLen));
    const size_t l4 = p.size() - kIpv4HeaderLen;
    store16(tcp + 16, 0);
    uint32_t pseudo = sumWords(p.data() + 12, 8) + kProtoTcp + static_cast<uint32_t>(l4);
    store16(tcp + 16, checksum(tcp, l4, pseudo));
    return p;
}

std::vector<uint8_t> udpPacket(Endpoint from, Endpoint to, const std::string& payload) {
    std::vector<uint8_t> p(kIpv4HeaderLen + kUdpHeaderLen + payload.size());
    std::memcpy(p.data() + kIpv4HeaderLen + kUdpHeaderLen, payload.data(), payload.size());
    writeUdpHeaders(p.data(), from, to, payload.size(), 7);
    return p;
}

std::vector<uint8_t> unfinished(std::vector<uint8_t> p) {
    const size_t l4 = p.size() - kIpv4HeaderLen;
    const uint32_t pseudo = sumWords(p.data() + 12, 8) + p[9] + static_cast<uint32_t>(l4);
    // Folded but not inverted, since finishing the checksum adds this value in as data.
    store16(p.data() + kIpv4HeaderLen + (p[9] == kProtoTcp ? 16 : 6), foldSum(pseudo));
    return p;
}

}  // namespace nuo::tun2socks::test
