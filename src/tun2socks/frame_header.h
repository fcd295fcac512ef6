#pragma once
// The virtio header in front of every packet on an adapter made with IFF_VNET_HDR. With checksum
// offload on, the kernel hands over the TCP and UDP packets of local sockets with their checksum
// unfinished and takes such packets back: a segment that goes from one local socket through this
// program to another is then never summed at all, where it was summed twice before.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tun2socks/packet.h"

namespace nuo::tun2socks {

// The kernel's virtio_net_hdr, field for field: its own header does not compile as C++.
struct VirtioNetHeader {
    uint8_t flags;
    uint8_t gsoType;
    uint16_t headersLength;
    uint16_t gsoSize;
    uint16_t checksumStart;
    uint16_t checksumOffset;
};
inline constexpr uint8_t kVirtioNeedsChecksum = 1;
inline constexpr uint8_t kVirtioGsoNone = 0;
inline constexpr size_t kFrameHeaderSize = sizeof(VirtioNetHeader);
static_assert(kFrameHeaderSize == 10);

struct FrameHeader {
    bool carried = true;  // false: a super-packet (GSO), which this program never asks for
    std::optional<UnfinishedSum> unfinished;
};

FrameHeader readFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes);
// The header for a packet this program writes: an unfinished checksum is handed on as such.
void writeFrameHeader(std::span<uint8_t, kFrameHeaderSize> out, const Packet& p);
// The header of a packet whose checksums are all done: no flags, no segmentation.
inline constexpr std::array<uint8_t, kFrameHeaderSize> kFinishedFrameHeader{};

}  // namespace nuo::tun2socks
