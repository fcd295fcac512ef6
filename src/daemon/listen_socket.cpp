#include "daemon/listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace nuo::daemon {

namespace {

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// systemd's socket activation is two environment variables and descriptors from 3 on; reading
// them needs no library (sd_listen_fds does just this).
int activatedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::atol(pid) != static_cast<long>(getpid()) || std::atoi(fds) < 1) return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    int fd = 3;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace

Result<ListenSocket> ListenSocket::open(const std::string& path, gid_t group) {
    if (int fd = activatedSocket(); fd >= 0) return ListenSocket(fd, "");

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(Error("socket path too long: " + path));
    std::memcpy(addr.sun_path, path.data(), path.size());

    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError("mkdir " + dir.string(), errno));
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(Error(path + " exists and is no socket"));
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError("socket", errno));
    // Nobody but root can reach the socket until its owner group and mode are set.
    mode_t old = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (bound != 0) {
        ::close(fd);
        return fail(sysError("bind " + path, err));
    }
    if (::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), 0770) != 0 || ::listen(fd, 64) != 0) {
        err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(sysError("socket " + path, err));
    }
    return ListenSocket(fd, path);
}

ListenSocket::ListenSocket(ListenSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {
    o.path_.clear();
}

ListenSocket::~ListenSocket() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace nuo::daemon
