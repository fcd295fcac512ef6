/*
 * Makes a UUID from sixteen random bytes, with the version and variant bits set before they are
 * printed as hexadecimal.
 */
#include <cstdio>
#include <cstdlib>

#include "common/random.h"

namespace nuo {

std::string newUUIDv4() {
    unsigned char b[16];
    if (!randomBytes(b, sizeof b)) {
        std::fputs("fatal: the system's random source failed\n", stderr);
        std::abort();
    }
    // Six bits are fixed: 0xA7 becomes 0x47 here (version 4), and 0xFF becomes 0xBF in b[8]
    // (variant).
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xF];
    }
    return out;
}

}  // namespace nuo
