/*
 * Fills a buffer from the kernel's random source, continuing after short reads and interrupting
 * signals; after false it may be partly filled.
 */
#include <sys/random.h>

#include <cerrno>

#include "common/random.h"

namespace nuo {

bool randomBytes(void* buf, std::size_t len) noexcept {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace nuo
