#pragma once
// Well-formed IPv4 packets for the tests, with valid checksums.
#include <cstdint>
#include <string>
#include <vector>

#include "tun2socks/packet.h"

namespace nuo::tun2socks::test {

uint32_t ip(const char* dotted);
std::vector<uint8_t> tcpPacket(Endpoint from, Endpoint to, uint8_t flags, uint32_t seq = 1000,
                               const std::string& payload = "", size_t optionBytes = 0);
std::vector<uint8_t> udpPacket(Endpoint from, Endpoint to, const std::string& payload);
// The packet as the kernel hands over a local socket's packet on an adapter with checksum offload:
// the TCP or UDP checksum field holds the pseudo-header's sum, the rest is summed on delivery.
std::vector<uint8_t> unfinished(std::vector<uint8_t> p);

}  // namespace nuo::tun2socks::test
