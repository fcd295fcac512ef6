#pragma once
// What the tunnel check sees of an Xray whose server forwards: the SOCKS5 greeting and a CONNECT
// to an IPv4 address are taken, then the DNS question sent through is answered with itself
// marked as an answer. Blocking; the peer gets 2 s for each read.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "io.h"

namespace standin {

// One client on `fd`; the question is answered only when `answer`. True when a question came.
inline bool answerTunnelCheck(int fd, bool answer) {
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::array<uint8_t, 512> b{};
    if (!readAll(fd, b.data(), 2) || b[0] != 5 || !readAll(fd, b.data() + 2, b[1])) return false;
    const uint8_t noAuth[] = {5, 0};
    if (!writeAll(fd, noAuth, sizeof noAuth)) return false;
    if (!readAll(fd, b.data(), 10) || b[1] != 1 || b[3] != 1) return false;
    const uint8_t granted[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (!writeAll(fd, granted, sizeof granted)) return false;
    if (!readAll(fd, b.data(), 2)) return false;
    const size_t size = (size_t{b[0]} << 8) | b[1];
    if (size < 12 || size > b.size() - 2 || !readAll(fd, b.data() + 2, size)) return false;
    if (answer) {
        b[4] |= 0x80;  // QR: this is the answer
        writeAll(fd, b.data(), size + 2);
    }
    return true;
}

}  // namespace standin
