#include "tun2socks/frame_header.h"

#include <cstring>

namespace nuo::tun2socks {

// The header's fields are in the host's byte order: no adapter of ours asks for little-endian
// headers (TUNSETVNETLE), so the kernel uses the legacy, native one.
FrameHeader readFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes) {
    VirtioNetHeader h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    FrameHeader out;
    if (h.gsoType != kVirtioGsoNone) out.carried = false;
    if ((h.flags & kVirtioNeedsChecksum) != 0) out.unfinished = UnfinishedSum{h.checksumStart, h.checksumOffset};
    return out;
}

void writeFrameHeader(std::span<uint8_t, kFrameHeaderSize> out, const Packet& p) {
    VirtioNetHeader h{};
    h.gsoType = kVirtioGsoNone;
    if (auto sum = p.unfinishedSum()) {
        h.flags = kVirtioNeedsChecksum;
        h.checksumStart = sum->start;
        h.checksumOffset = sum->offset;
        // The kernel keeps this much of the packet in one piece: the headers it reads.
        h.headersLength = static_cast<uint16_t>(p.headersSize());
    }
    std::memcpy(out.data(), &h, sizeof h);
}

}  // namespace nuo::tun2socks
