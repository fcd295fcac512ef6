/*
 * Appends log lines on Linux. It opens the file, lets the caller's callback rotate it when its
 * size is above the threshold, then writes until the bytes are out or an error stops it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/event_log.h"

namespace nuo::logfile {
namespace {

int openLog(const std::filesystem::path& path) {
    // With O_APPEND the kernel places each write at the current end, even if another process has
    // added to the file.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::optional<std::uint64_t> append(const std::filesystem::path& path, std::string_view bytes,
                                    std::uint64_t rotateAbove, const std::function<void()>& rotate) {
    int fd = openLog(path);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Devices and pipes are refused; their size would not mean anything here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) > rotateAbove && st.st_size > 0) {
        ::close(fd);
        rotate();
        // The old descriptor would follow the renamed file, so the path is opened again and st
        // refreshed for the new one.
        fd = openLog(path);
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            return std::nullopt;
        }
    }
    (void)::fchmod(fd, 0600);  // a file an older program made more open
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept only part of the bytes; done marks where to go on.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace nuo::logfile
