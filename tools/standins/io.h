#pragma once
// Whole reads and writes on a blocking descriptor, for the stand-ins and test peers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace standin {

// False when the peer ended or failed before `n` bytes came.
inline bool readAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool writeAll(int fd, const uint8_t* p, size_t n) { return write(fd, p, n) == static_cast<ssize_t>(n); }

}  // namespace standin
