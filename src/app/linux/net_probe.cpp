// The leak test's socket questions with Linux's sockets, /etc/resolv.conf and /proc/net/ipv6_route.
#include "app/net_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/ipv6_routes.h"
#include "app/leak_test.h"
#include "platform/dns_common.h"

namespace nuo::app {

namespace {

// Sole owner of a descriptor. Copying is off because two owners would close the same number twice,
// and the second close could hit a descriptor opened since.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A file that cannot be opened gives "", which the callers treat as a file with no entries.
std::string readAll(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Connecting a UDP socket sends no packet; it makes the kernel choose a route and bind the source
// address, which getsockname then reads. No route, or text that is no numeric address, gives "".
std::string routeSourceAddress(const std::string& address, std::uint16_t port) {
    platform::AddrInfoList to = platform::numericAddress(address, port, SOCK_DGRAM);
    if (!to) return "";
    Fd s(::socket(to->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0 || ::connect(s.fd, to->ai_addr, to->ai_addrlen) != 0) return "";
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return "";
    return platform::addressText(own.ss_family, reinterpret_cast<const sockaddr*>(&own));
}

// The non-blocking connect returns at once with EINPROGRESS, and poll waits for its outcome within
// the timeout.
bool tcpConnects(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    platform::AddrInfoList to = platform::numericAddress(host, port, SOCK_STREAM);
    if (!to) return false;
    Fd s(::socket(to->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0) return false;
    if (::connect(s.fd, to->ai_addr, to->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{s.fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n != 1) return false;
    // A refused connection makes the socket ready too, so poll alone proves nothing; SO_ERROR
    // holds the real result, 0 for connected.
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool hasGlobalIPv6Route() {
    // Absent when the kernel runs without IPv6: no route then.
    return hasGlobalIPv6RouteIn(readAll("/proc/net/ipv6_route"));
}

std::vector<std::string> systemResolverAddresses() { return parseResolvConf(readAll("/etc/resolv.conf")); }

}  // namespace nuo::app
