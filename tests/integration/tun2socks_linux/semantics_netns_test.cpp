// TCP as an application sees it through tun2socks alone, with a plain SOCKS5 server that passes
// refusals, half-closes and resets on faithfully; and the program's own start and end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tunnel_fixture.h"
#include "world.h"

namespace ns = nuo::test::netns;
namespace tn = nuo::test::tunnel;

namespace {

constexpr int kSocksPort = 1080, kPeerPort = 9100;

pid_t startInServer(const std::string& server, const char* role, int port) {
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        execlp("ip", "ip", "netns", "exec", server.c_str(), NUO_SOCKS_PEER, role, std::to_string(port).c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, tn::kHttpHost, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

// What the application reads until the end: the text, then "EOF" or the error's name.
std::string readToEnd(int fd) {
    std::string out;
    char buf[256];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        out += n == 0 ? "|EOF" : errno == ECONNRESET ? "|RESET" : "|" + std::string(strerrorname_np(errno));
        return out;
    }
}

}  // namespace

TEST(Tun2socksTcp, RefusalHalfCloseResetAndCleanEnd) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        std::string error;
        auto topo = ns::Topology::create(error);
        ASSERT_TRUE(topo) << error;
        pid_t socks = startInServer(topo->server, "socks", kSocksPort);
        pid_t peer = startInServer(topo->server, "peer", kPeerPort);
        ASSERT_TRUE(ns::eventually([&] {
            return ns::sh("ip netns exec " + topo->server + " ss -Hltn 'sport = :" + std::to_string(kPeerPort) + "'")
                       .output.find("LISTEN") != std::string::npos;
        }));
        std::string log;
        EXPECT_TRUE(topo->waitInner(topo->startInner(), log)) << log;
        for (pid_t p : {socks, peer}) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        return;
    }
    ns::sh("sysctl -qw net.ipv4.conf.all.rp_filter=1");
    setenv("TUN2SOCKS_COUNTERS_FILE", tn::countersFile().c_str(), 1);
    pid_t t2s = fork();
    if (t2s == 0) {
        execl(NUO_TUN2SOCKS, "tun2socks", "-device", "tun://t2s0", "-proxy",
              ("socks5://198.51.100.1:" + std::to_string(kSocksPort)).c_str(), "-loglevel", "debug", nullptr);
        _exit(127);
    }
    ASSERT_TRUE(ns::eventually([] { return std::filesystem::exists("/sys/class/net/t2s0"); }));
    ASSERT_EQ(ns::sh("ip addr add 10.0.85.2/24 dev t2s0 && ip link set t2s0 up && ip route add " +
                     std::string(tn::kHttpHost) + "/32 dev t2s0 2>&1").status, 0);

    // Nothing listens on port 9 at the far end: the application's connect is refused.
    EXPECT_EQ(connectTo(9), -ECONNREFUSED);

    // The application half-closes; the far end still answers, then closes.
    int fd = connectTo(kPeerPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd), "got 5|EOF");
    close(fd);

    // The far end resets.
    fd = connectTo(kPeerPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "r", 1), 1);
    EXPECT_EQ(readToEnd(fd), "|RESET");
    close(fd);

    EXPECT_TRUE(ns::eventually([] { return tn::tun2socksCounters().value("tcpFlowEntries", -1) == 0; },
                               std::chrono::seconds(15)))
        << tn::tun2socksCounters();
    EXPECT_EQ(tn::tun2socksCounters().value("tcpRefused", -1), 1);

    // SIGTERM ends it cleanly, and the adapter goes with it.
    kill(t2s, SIGTERM);
    int status = -1;
    waitpid(t2s, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/t2s0"));
}
