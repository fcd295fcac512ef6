// Feeds the packet parser and the TCP flow table with packets made from the input, one packet
// per record: [op][len][bytes]. The op byte also makes the table connect, refuse, accept, end
// relays and sweep. A packet whose checksums held before a rewrite must hold them after it, also
// one whose TCP or UDP checksum is left unfinished.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "tun2socks/tcp_nat.h"

using namespace nuo::tun2socks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TcpNat nat;
    nat.setAdapter(0x0a005502, 24 + (size % 7));  // 10.0.85.2, /24 to /30
    nat.setListenPort(34567);
    std::vector<uint64_t> flows;
    std::array<uint8_t, 128> out{};
    std::vector<uint8_t> packet;
    int64_t now = 0;
    size_t i = 0;
    while (i + 2 <= size) {
        const uint8_t op = data[i];
        const size_t len = std::min<size_t>(data[i + 1] | (op & 0x07) << 8, size - i - 2);
        packet.assign(data + i + 2, data + i + 2 + len);
        i += 2 + len;
        now += op;

        // Bit 3 of the op: the packet's TCP or UDP checksum is left unfinished, as with offload.
        std::optional<UnfinishedSum> unfinished;
        if ((op & 0x08) != 0) unfinished = UnfinishedSum{20, static_cast<uint16_t>(packet.size() > 9 && packet[9] == kProtoUdp ? 6 : 16)};
        Packet p;
        const PacketKind kind = p.parse(packet, unfinished);
        if (kind == PacketKind::tcp) {
            const bool valid = checksumsValid(p);
            TcpFlow* flow = nullptr;
            TcpVerdict v = nat.handle(p, now, &flow);
            if (v == TcpVerdict::newFlow) flows.push_back(flow->id);
            if (v == TcpVerdict::forward && valid && !checksumsValid(p)) std::abort();
        } else if (kind == PacketKind::udp) {
            const bool valid = checksumsValid(p);
            p.setSource({0xcb007150, 53});
            p.setDestination({0x0a005502, 40000});
            if (valid && !checksumsValid(p)) std::abort();
        }
        if (flows.empty()) continue;
        const uint64_t id = flows[op % flows.size()];
        size_t n = 0;
        switch (op >> 5) {
        case 1:
            n = nat.connected(id, out.data(), now);
            break;
        case 2:
            n = nat.refused(id, out.data());
            break;
        case 3:
            if (const TcpFlow* f = nat.find(id)) nat.accepted(f->nat);
            break;
        case 4:
            nat.relayEnded(id, now);
            break;
        case 5:
            nat.sweep(now);
            break;
        default:
            break;
        }
        if (n > 0) {
            Packet made;
            if (made.parse({out.data(), n}) != PacketKind::tcp) std::abort();
        }
    }
    return 0;
}
