/*
 * Creates a file that only its owner can read or write and puts the whole content in it, failing
 * if the path exists.
 */
#include "vpn/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nuo::vpn {

Error writeNewFile(const std::filesystem::path& path, std::string_view content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error("open " + path.string() + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the reason is saved first.
            const int err = errno;
            close(fd);
            return Error("write " + path.string() + ": " + std::strerror(err));
        }
        // write may take fewer bytes than asked; the loop sends the rest.
        done += static_cast<size_t>(n);
    }
    // Some write errors surface only at close.
    if (close(fd) != 0) return Error("write " + path.string() + ": " + std::strerror(errno));
    return {};
}

}  // namespace nuo::vpn
