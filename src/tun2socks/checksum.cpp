/*
 * Adds bytes up as 16-bit words and brings the carries back in, first to 32 bits, then to 16.
 */
#include "tun2socks/checksum.h"

namespace nuo::tun2socks {

uint32_t sumWords(const uint8_t* data, size_t len, uint32_t acc) {
    uint64_t sum = acc;
    size_t i = 0;
    for (; i + 1 < len; i += 2) sum += load16(data + i);
    if (i < len) sum += static_cast<uint32_t>(data[i]) << 8;
    while (sum >> 32) sum = (sum & 0xffffffffu) + (sum >> 32);
    return static_cast<uint32_t>(sum);
}

// Folding can carry again: 0x1ffff gives 0x10000, then 1.
uint16_t foldSum(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

}  // namespace nuo::tun2socks
