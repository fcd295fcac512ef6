// Stand-ins for the test topology, one program in several roles:
//   -device tun://NAME ...   tun2socks: creates the TUN device, stays alive and writes every
//                            packet it reads back into the device (both counters move).
//   serve PORT               the server namespace: TCP accept-and-close on PORT, UDP echo on 53,
//                            all on IPv4 and IPv6; on TCP 53 a question sent is answered (itself
//                            marked as an answer), as a resolver would.
//   sleep                    a process that only waits to be ended.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The adapter handed over (fd://N) or made here (tun://NAME); every packet is echoed back.
int runTun(const std::string& device) {
    std::string name = device.substr(device.find("://") + 3);
    int fd = -1;
    if (device.starts_with("fd://")) {
        fd = std::atoi(name.c_str());
        if (fcntl(fd, F_SETFL, 0) != 0) return 2;  // blocking reads
    } else {
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return 2;
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) return 3;
    }
    char buf[65536];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) (void)!write(fd, buf, static_cast<size_t>(n));
    }
}

int listenOn(int type, int port) {
    int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    int off = 0, on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    if (type == SOCK_STREAM && listen(fd, 64) != 0) return -1;
    return fd;
}

// Reads what came on a DNS-over-TCP connection; once a whole question is there, answers it and
// closes. False when the connection is done with.
bool serveQuestion(int fd, std::string& got) {
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() < 2) return true;
    const size_t size = (static_cast<size_t>(static_cast<uint8_t>(got[0])) << 8) | static_cast<uint8_t>(got[1]);
    if (got.size() < size + 2) return got.size() < 4096;
    if (size >= 12) {
        got[4] = static_cast<char>(got[4] | 0x80);  // QR: this is the answer
        (void)!write(fd, got.data(), size + 2);
    }
    return false;
}

int runServer(int port) {
    const int tcp = listenOn(SOCK_STREAM, port), dnsTcp = listenOn(SOCK_STREAM, 53), udp = listenOn(SOCK_DGRAM, 53);
    if (tcp < 0 || dnsTcp < 0 || udp < 0) return 4;
    std::map<int, std::string> questions;  // open DNS-over-TCP connections and what came on each
    std::puts("ready");
    std::fflush(stdout);
    while (true) {
        std::vector<pollfd> fds{{tcp, POLLIN, 0}, {dnsTcp, POLLIN, 0}, {udp, POLLIN, 0}};
        for (const auto& [fd, got] : questions) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) return 5;
        for (const auto& p : fds) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (p.fd == udp) {
                char buf[2048];
                sockaddr_in6 from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0) sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            } else if (p.fd == tcp) {
                int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) close(c);
            } else if (p.fd == dnsTcp) {
                int c = accept4(dnsTcp, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) questions[c];
            } else if (!serveQuestion(p.fd, questions[p.fd])) {
                close(p.fd);
                questions.erase(p.fd);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-device") return runTun(args[i + 1]);
    }
    if (args.size() == 2 && args[0] == "serve") return runServer(std::atoi(args[1].c_str()));
    if (!args.empty() && args[0] == "sleep") {
        while (true) pause();
    }
    return 1;
}
