// Stand-ins for the test topology, one program in several roles:
//   -device tun://NAME ...   tun2socks: creates the TUN device, stays alive and writes every
//                            packet it reads back into the device (both counters move).
//   serve PORT               the server namespace: TCP accept-and-close on PORT and 53, UDP echo
//                            on 53, all on IPv4 and IPv6.
//   sleep                    a process that only waits to be ended.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int runTun(const std::string& device) {
    std::string name = device.substr(device.find("://") + 3);
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) return 3;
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

int runServer(int port) {
    std::vector<pollfd> fds;
    for (int p : {port, 53}) fds.push_back({listenOn(SOCK_STREAM, p), POLLIN, 0});
    int udp = listenOn(SOCK_DGRAM, 53);
    fds.push_back({udp, POLLIN, 0});
    for (auto& p : fds) {
        if (p.fd < 0) return 4;
    }
    std::puts("ready");
    std::fflush(stdout);
    while (poll(fds.data(), fds.size(), -1) >= 0) {
        for (auto& p : fds) {
            if ((p.revents & POLLIN) == 0) continue;
            if (p.fd == udp) {
                char buf[2048];
                sockaddr_in6 from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0) sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            } else {
                int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) close(c);
            }
        }
    }
    return 5;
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
