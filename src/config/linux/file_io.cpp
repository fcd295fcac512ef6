/*
 * Carries out whole-file reads and writes, renames, deletions and directory creation straight on
 * POSIX calls, reporting failure through return values. readAll and writeFile hold their
 * descriptor in an Fd, so early returns close it, and leave the byte loops to readUpTo and
 * writeAll, which resume after EINTR. makeDirs works upwards by recursion until it meets a
 * directory that exists.
 */
#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "config/linux/fd_io.h"

namespace nuo::config::fileio {

namespace {

bool isDirectory(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> readAll(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    // Checked on the open descriptor, so the answer concerns the very file that is read next; a
    // directory or device gives nullopt.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    // The size is only a reservation: the loop reads to the real end even if the file has grown
    // since.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = readUpTo(fd.get(), buf, sizeof buf);
        if (n < 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        // A short count means end of file. A file of exactly 65536 bytes takes a second pass,
        // which reads 0 and returns.
        if (static_cast<std::size_t>(n) < sizeof buf) return out;
    }
}

bool writeFile(const std::filesystem::path& path, std::string_view bytes) {
    // The mode counts only when the file is created; an existing one is emptied and keeps its
    // permissions.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    if (!writeAll(fd.get(), bytes)) return false;
    // close can report a late write error, so its result decides. release keeps Fd from closing
    // the descriptor a second time.
    return ::close(fd.release()) == 0;
}

ssize_t readUpTo(int fd, char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void removeFile(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

Error makeDirs(const std::filesystem::path& dir) {
    if (dir.empty() || isDirectory(dir)) return {};
    const std::filesystem::path parent = dir.parent_path();
    // The root directory is its own parent, so without the second test the recursion would not end
    // there.
    if (!parent.empty() && parent != dir) {
        if (Error err = makeDirs(parent)) return err;
    }
    if (::mkdir(dir.c_str(), 0755) == 0) return {};
    // Saved at once, because the stat inside isDirectory may overwrite errno before the message is
    // built.
    const int code = errno;
    // Another process may have made the directory since the first check, which is success; a plain
    // file of that name is still an error.
    if (code == EEXIST && isDirectory(dir)) return {};
    return Error("mkdir " + dir.string() + ": " + std::generic_category().message(code));
}

std::string displayPath(const std::filesystem::path& path) {
    return path.string();
}

}  // namespace nuo::config::fileio
