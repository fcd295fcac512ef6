#pragma once
// What the program has seen, for logs and the diagnostics dump.
#include <cstdint>
#include <string>

namespace nuo::tun2socks {

struct Counters {
    uint64_t packetsIn = 0, packetsOut = 0;
    uint64_t malformed = 0, ipv6 = 0, otherProtocol = 0, fragments = 0, writeFailures = 0;
    uint64_t tcpFlows = 0, tcpRefused = 0, udpAssociations = 0, udpDropped = 0;
    // What the applications sent (up) and received (down): relayed TCP bytes and UDP payloads.
    uint64_t tcpBytesUp = 0, tcpBytesDown = 0, udpBytesUp = 0, udpBytesDown = 0;
    // Live entries, filled in when dumped.
    uint64_t tcpFlowEntries = 0, udpAssociationEntries = 0, relays = 0;
    // The flow entries by what they wait for: the SOCKS connect, the listener to take the
    // connection, the relay's end, or their time after it (FINs or the relay seen to end).
    uint64_t flowsConnecting = 0, flowsUnaccepted = 0, flowsRelaying = 0, flowsEnding = 0;

    uint64_t bytesUp() const { return tcpBytesUp + udpBytesUp; }
    uint64_t bytesDown() const { return tcpBytesDown + udpBytesDown; }
    std::string json() const;
};

}  // namespace nuo::tun2socks
