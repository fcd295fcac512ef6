#pragma once
// The Internet checksum (RFC 1071) and its incremental update (RFC 1624), over network-order bytes.
#include <cstddef>
#include <cstdint>

namespace nuo::tun2socks {

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void store32(uint8_t* p, uint32_t v) {
    store16(p, static_cast<uint16_t>(v >> 16));
    store16(p + 2, static_cast<uint16_t>(v));
}

// Ones'-complement sum of the bytes as 16-bit big-endian words (an odd last byte is padded), not folded.
uint32_t sumWords(const uint8_t* data, size_t len, uint32_t acc = 0);
uint16_t foldSum(uint32_t sum);
// The checksum of the bytes: the complement of their folded sum.
inline uint16_t checksum(const uint8_t* data, size_t len, uint32_t acc = 0) {
    return static_cast<uint16_t>(~foldSum(sumWords(data, len, acc)));
}

// Rewrites the checksum stored at `field` for one 16-bit word of the covered data changing from
// `before` to `after`.
inline void adjustChecksum(uint8_t* field, uint16_t before, uint16_t after) {
    uint32_t sum = static_cast<uint16_t>(~load16(field)) + static_cast<uint32_t>(static_cast<uint16_t>(~before)) + after;
    store16(field, static_cast<uint16_t>(~foldSum(sum)));
}
inline void adjustChecksum32(uint8_t* field, uint32_t before, uint32_t after) {
    adjustChecksum(field, static_cast<uint16_t>(before >> 16), static_cast<uint16_t>(after >> 16));
    adjustChecksum(field, static_cast<uint16_t>(before), static_cast<uint16_t>(after));
}
// The same for a field that holds a folded sum itself, not its complement: a checksum the kernel
// left unfinished holds the sum of the pseudo-header.
inline void adjustSum32(uint8_t* field, uint32_t before, uint32_t after) {
    uint32_t sum = load16(field);
    sum += static_cast<uint16_t>(~(before >> 16)) + static_cast<uint32_t>(static_cast<uint16_t>(~before));
    sum += (after >> 16) + (after & 0xffff);
    store16(field, foldSum(sum));
}

}  // namespace nuo::tun2socks
