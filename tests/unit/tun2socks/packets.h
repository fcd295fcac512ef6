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

}  // namespace nuo::tun2socks::test
