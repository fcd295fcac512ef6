#include "daemon/listen_socket.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/linux/unique_fd.h"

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

// The file bind() makes takes its mode from the socket's own (set with fchmod beforehand) less
// the umask, and its group from the binding thread's filesystem group. Both are set before the
// bind and put back after it, so the socket is born reachable by root and the group alone and is
// never changed by path, where it could already be another file. The umask is the process's:
// the socket is made before the service starts its threads.
class BindingInGroup {
public:
    explicit BindingInGroup(gid_t group)
        : umask_(::umask(0007)), fsgid_(static_cast<gid_t>(::setfsgid(group))), group_(group) {}
    ~BindingInGroup() {
        ::setfsgid(fsgid_);
        ::umask(umask_);
    }
    BindingInGroup(const BindingInGroup&) = delete;
    BindingInGroup& operator=(const BindingInGroup&) = delete;

    // setfsgid answers the group before the call, never an error: asking with an invalid one
    // tells whether the change took.
    bool took() const { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == group_; }

private:
    mode_t umask_;
    gid_t fsgid_;
    gid_t group_;
};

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
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(sysError("socket", errno));
    if (::fchmod(fd.get(), 0770) != 0) return fail(sysError("socket " + path, errno));
    int bound = -1;
    int err = 0;
    {
        BindingInGroup binding(group);
        if (!binding.took()) return fail(Error("socket " + path + ": cannot take the group " + std::to_string(group)));
        bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        err = errno;
    }
    if (bound != 0) return fail(sysError("bind " + path, err));
    if (::listen(fd.get(), 64) != 0) {
        err = errno;
        ::unlink(path.c_str());
        return fail(sysError("listen " + path, err));
    }
    return ListenSocket(fd.release(), path);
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
