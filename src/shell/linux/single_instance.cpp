#include "shell/linux/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/linux/unique_fd.h"

namespace nuo::shell {

namespace {

using Fd = UniqueFd;

socklen_t abstractAddress(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);  // leading NUL: the abstract namespace
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The socket's other end runs as this user (abstract sockets carry no file permissions).
bool peerIsMe(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

class Listener final : public SingleInstance {
public:
    // Without a socket (no guarantee) nothing listens.
    Listener(Fd sock, Fd stop) : sock_(std::move(sock)), stop_(std::move(stop)) {
        if (sock_.get() >= 0) thread_ = std::thread([this] { loop(); });
    }
    ~Listener() override {
        if (!thread_.joinable()) return;
        uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    void onShow(std::function<void()> show) override {
        std::lock_guard lock(mu_);
        show_ = std::move(show);
    }

private:
    void loop() {
        for (;;) {
            pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            Fd peer(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0 || !peerIsMe(peer.get())) continue;
            // One short request; a peer that sends nothing within a second is dropped.
            pollfd in{peer.get(), POLLIN, 0};
            char buf[16] = {};
            if (::poll(&in, 1, 1000) <= 0 || ::read(peer.get(), buf, sizeof buf - 1) <= 0) continue;
            if (std::strncmp(buf, "show\n", 5) != 0) continue;
            {
                // Called under the lock so that onShow({}) guarantees no later call.
                std::lock_guard lock(mu_);
                if (show_) show_();
            }
            (void)!::write(peer.get(), "ok\n", 3);
        }
    }

    Fd sock_, stop_;
    std::mutex mu_;
    std::function<void()> show_;
    std::thread thread_;
};

// Asks the holder of `name` to show its window; true when it is this user's and answered.
bool askFirst(const std::string& name) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr;
    socklen_t len = abstractAddress(name, addr);
    if (s.get() < 0 || ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    if (!peerIsMe(s.get())) return false;
    if (::write(s.get(), "show\n", 5) != 5) return false;
    pollfd in{s.get(), POLLIN, 0};
    char buf[4] = {};
    return ::poll(&in, 1, 3000) > 0 && ::read(s.get(), buf, 3) == 3;
}

}  // namespace

std::string instanceName() { return "nuo-vpn-" + std::to_string(getuid()); }

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        Fd stop(::eventfd(0, EFD_CLOEXEC));
        if (s.get() < 0 || stop.get() < 0) return std::make_unique<Listener>(Fd(), Fd());
        sockaddr_un addr;
        socklen_t len = abstractAddress(name, addr);
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(s.get(), 8) == 0)
            return std::make_unique<Listener>(std::move(s), std::move(stop));
        if (errno != EADDRINUSE) break;
        if (askFirst(name)) return nullptr;
        // The holder ended between our bind and connect: try once more.
    }
    std::fprintf(stderr, "Warning: cannot make sure that only one NUO VPN runs\n");
    return std::make_unique<Listener>(Fd(), Fd());
}

}  // namespace nuo::shell
