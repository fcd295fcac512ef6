// The tunnel manager with the Linux platform, Debian's v2ray as Xray and a stand-in tun2socks,
// inside network namespaces the test makes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "vpn/linux/process.h"
#include "vpn/manager.h"

namespace ns = nuo::test::netns;
using nuo::vpn::LinuxPlatform;
using nuo::vpn::Manager;
using ns::mainRoutes;

namespace {

const std::string kLink = std::string("vless://") + ns::kVlessUser + "@" + ns::kServerIP +
                          ":443?encryption=none&type=tcp&security=none#Test";

// A TCP connection through Xray's SOCKS5 port: Xray reaches the VLESS server, which connects on.
bool connectThroughSocks(int socksPort, const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<uint16_t>(socksPort));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    unsigned char reply[10] = {};
    if (connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) == 0) {
        const unsigned char hello[] = {5, 1, 0};
        unsigned char req[10] = {5, 1, 0, 1};
        inet_pton(AF_INET, address, req + 4);
        req[8] = static_cast<unsigned char>(port >> 8);
        req[9] = static_cast<unsigned char>(port & 0xff);
        ok = send(fd, hello, sizeof hello, 0) == 3 && recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[1] == 0 &&
             send(fd, req, sizeof req, 0) == 10 && recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

TEST(VpnLinuxManager, ConnectsWithKillSwitchAndUndoesEverything) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE_WITH_VLESS();
    const std::filesystem::path base = ns::appDir();
    ns::installTool("/usr/bin/v2ray", base / "xray", "xray");
    ns::installTool(NUO_E_HELPER, base / "xray", "tun2socks");
    nuo::vpn::ManagerOptions mo;
    mo.baseDir = base.string();
    mo.tempDir = std::filesystem::path(ns::tmpDir()) / "temp";
    mo.statsPeriod = std::chrono::milliseconds(200);
    auto platform = std::make_shared<LinuxPlatform>(ns::platformOptions());
    Manager m(platform, mo);
    const auto before = mainRoutes();

    m.SetKillSwitch(true);
    nuo::Error e = m.Connect(kLink, "Test");
    ASSERT_FALSE(e) << e.text();
    auto st = m.Status();
    EXPECT_EQ(st.State, "connected");
    EXPECT_EQ(st.Error, "");
    EXPECT_EQ(st.ServerIP, ns::kServerIP);

    auto addrs = ns::ipJson("-4 addr show dev NUO-VPN-TUN");
    EXPECT_EQ(addrs[0]["addr_info"][0].value("local", ""), "10.0.85.2");
    EXPECT_TRUE(ns::containsAll(mainRoutes(), ns::tunnelRoutes(ns::kWan)));
    EXPECT_EQ(ns::nameservers(), "1.1.1.1 8.8.8.8 ");
    const std::string rules = ns::sh("nft list table inet nuo_vpn").output;
    EXPECT_NE(rules.find("meta skuid 61001 accept comment \"NUO VPN Xray Out\""), std::string::npos) << rules;
    EXPECT_NE(rules.find("comment \"NUO KS Block All Out\""), std::string::npos) << rules;

    // Outside the tunnel (bound to the physical link, as a leaking program would be).
    EXPECT_EQ(ns::tcpConnect(ns::kOtherIP, ns::kTcpPort, ns::kWan), ECONNREFUSED);
    EXPECT_EQ(ns::udpEcho("1.1.1.1", 53, ns::kWan), 0);
    EXPECT_EQ(ns::tcpConnect(ns::kServerIP, ns::kTcpPort, ns::kWan), 0);
    EXPECT_EQ(ns::tcpConnect(ns::kServerIPv6, ns::kTcpPort), ECONNREFUSED);
    // Xray itself passes: through it and the VLESS server to the host the kill switch blocks for us.
    EXPECT_TRUE(connectThroughSocks(10808, ns::kOtherIP, ns::kTcpPort));

    // Packets into the adapter (the stand-in writes them back) show in the manager's counters.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(ns::udpSend("198.18.0.1", 9, 1000), 0);
    EXPECT_TRUE(ns::eventually([&] {
        auto s = m.Status();
        return s.BytesUp >= 5000 && s.BytesDown >= 5000;
    }));

    m.SetKillSwitch(false);
    EXPECT_EQ(ns::tcpConnect(ns::kOtherIP, ns::kTcpPort, ns::kWan), 0);
    m.SetKillSwitch(true);
    EXPECT_EQ(ns::tcpConnect(ns::kOtherIP, ns::kTcpPort, ns::kWan), ECONNREFUSED);

    EXPECT_FALSE(m.Disconnect());
    EXPECT_EQ(m.Status().State, "disconnected");
    ns::expectAllUndone(before);

    // Xray ending on its own, without the kill switch and the automatic reconnect, takes the
    // whole tunnel down.
    m.SetKillSwitch(false);
    m.SetAutoReconnect(false);
    e = m.Connect(kLink, "Test");
    ASSERT_FALSE(e) << e.text();
    ns::crashProgram("xray");
    EXPECT_TRUE(ns::eventually([&] { return m.Status().State == "error"; }));
    EXPECT_EQ(m.Status().Error, "xray process exited unexpectedly");
    ns::expectAllUndone(before);
}

namespace {

bool killSwitchTableExists() { return ns::sh("nft list table inet nuo_vpn >/dev/null 2>&1").status == 0; }

// Whether a process runs this very file (this test's own copy of a program).
bool programRuns(const std::filesystem::path& program) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
        if (!ec && exe == program) return true;
    }
    return false;
}

}  // namespace

// The kill switch's table belongs to the client's nftables socket, so the kernel removes it when
// the client ends by any path; the tunnel programs the client started end with it.
TEST(VpnLinuxManager, ClientKilledLeavesNoTableAndNoPrograms) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    const std::filesystem::path base = ns::appDir();
    ns::installTool(NUO_STANDIN_XRAY, base / "xray", "xray");
    ns::installTool(NUO_E_HELPER, base / "xray", "tun2socks");
    int up[2];
    ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
    const pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        nuo::vpn::ManagerOptions mo;
        mo.baseDir = base.string();
        mo.tempDir = std::filesystem::path(ns::tmpDir()) / "temp";
        // Never destroyed: the process ends by SIGKILL.
        auto* m = new Manager(std::make_shared<LinuxPlatform>(ns::platformOptions()), mo);
        m->SetKillSwitch(true);
        const char connected = m->Connect(kLink, "Test") ? '0' : '1';
        (void)!write(up[1], &connected, 1);
        for (;;) pause();
    }
    close(up[1]);
    char connected = 0;
    EXPECT_EQ(read(up[0], &connected, 1), 1);
    close(up[0]);
    EXPECT_EQ(connected, '1');
    EXPECT_TRUE(killSwitchTableExists());

    const auto xray = base / "xray" / "xray", tun2socks = base / "xray" / "tun2socks";
    EXPECT_TRUE(programRuns(xray));
    EXPECT_TRUE(programRuns(tun2socks));

    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    EXPECT_TRUE(ns::eventually([] { return !killSwitchTableExists(); })) << ns::sh("nft list ruleset").output;
    // The orphaned programs come to this process, the namespace's first one, to be reaped.
    EXPECT_TRUE(ns::eventually([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return !programRuns(xray) && !programRuns(tun2socks);
    }));
}
