// RunLeakTest for real: the App over the Manager with Debian's v2ray and our tun2socks in the
// client namespace; in the server namespace the echo service (HTTP /ip), resolver echoes on
// 1.1.1.1 and 8.8.8.8 reached through the tunnel, one on 192.168.77.1 that the private-range
// routes send around it, and a TCP port on the IPv6 address 2001:db8::1. The reports of the three
// cases must be exactly the ones the page's tests and screenshots show
// (tests/e2e/fixtures/leak-reports.json); IPv6 open while connected takes our rules lifted behind
// the tunnel's back.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../tun2socks_linux/tunnel_fixture.h"
#include "../tun2socks_linux/world.h"
#include "api/client.h"
#include "app/app.h"
#include "common/json_writer.h"
#include "config/store.h"
#include "vpn/linux/killswitch.h"
#include "vpn/tunnel.h"

namespace ns = nuo::test::netns;
namespace tn = nuo::test::tunnel;

namespace {

// A second world server whose resolver echo answers on the LAN address.
class LanResolver {
public:
    bool start(const std::string& serverNs, const std::string& dir) {
        std::filesystem::create_directories(dir + "/lan");
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            execlp("ip", "ip", "netns", "exec", serverNs.c_str(), "python3", NUO_WORLD_SERVER, "--dir",
                   (dir + "/lan").c_str(), "--http", (std::string(ns::kLanIP) + ":8053").c_str(), "--dns", ns::kLanIP,
                   nullptr);
            _exit(127);
        }
        return ns::eventually(
            [&] {
                return ns::sh("ip netns exec " + serverNs + " ss -Hlun 'sport = :53'").output.find(ns::kLanIP) !=
                       std::string::npos;
            },
            std::chrono::seconds(5));
    }
    ~LanResolver() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

nlohmann::json reportJson(nuo::app::App& app) {
    return nlohmann::json::parse(nuo::json::marshal(nuo::app::toJson(app.RunLeakTest())));
}

}  // namespace

TEST(LeakTestNetns, CleanDnsOutsideIPv6OpenAndNone) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        std::string error;
        auto topo = ns::Topology::create(error);
        ASSERT_TRUE(topo) << error;
        ASSERT_TRUE(topo->startVlessServer(error, tn::vlessServerStream("none", "tcp", topo->tmpDir))) << error;
        tn::World world;
        ASSERT_TRUE(world.start(topo->server, topo->tmpDir, 1, error)) << error;
        LanResolver lan;
        ASSERT_TRUE(lan.start(topo->server, topo->tmpDir)) << "LAN resolver did not start";
        std::string log;
        EXPECT_TRUE(topo->waitInner(topo->startInner(), log)) << log;
        return;
    }
    const auto fixtures = nlohmann::json::parse(std::ifstream(NUO_LEAK_FIXTURES));
    const auto before = ns::mainRoutes();
    const std::filesystem::path data = std::filesystem::path(ns::tmpDir()) / "data";
    std::filesystem::create_directories(data);

    nuo::app::AppServices services;
    const std::string echo = std::string("http://") + tn::kHttpHost + "/ip";
    services.echoServices = {echo, echo, echo};
    services.leakTest.resolverEchoName = "whoami.nuo-test.example";
    services.leakTest.ipv6Host = ns::kServerIPv6;
    services.leakTest.ipv6Port = ns::kTcpPort;
    nuo::app::App app(std::make_unique<nuo::api::Client>(nuo::api::Client::makeServiceHttpClient(),
                                                         std::vector<std::string>{"http://127.0.0.1:9"}),
                      std::make_unique<nuo::vpn::ManagerTunnel>(tn::makeManager()),
                      std::make_unique<nuo::config::Store>(data), std::move(services));

    auto server = app.AddCustomServer("Test", tn::vlessLink("none", "tcp"));
    ASSERT_TRUE(server);
    app.SetKillSwitch(false);
    ASSERT_TRUE(app.ConnectCustomServer(server->ID).ok());
    ASSERT_TRUE(ns::eventually([&] { return app.GetVPNStatus().State == "connected"; }, std::chrono::seconds(15)))
        << app.GetVPNStatus().Error;

    // IPv4 all through the tunnel; IPv6, which it does not carry, is kept in even without the kill
    // switch.
    auto withoutKillSwitch = fixtures["clean"];
    withoutKillSwitch["killSwitch"] = false;
    withoutKillSwitch["killSwitchBlocking"] = false;
    EXPECT_EQ(reportJson(app), withoutKillSwitch);

    // Our rules gone behind the tunnel's back: IPv6 goes around it on the physical link, and the
    // probe that got out outweighs the block the status promises.
    nuo::vpn::linuxsys::nftCleanup();
    EXPECT_EQ(reportJson(app), fixtures["ipv6Open"]);

    // The kill switch puts the rules back: nothing leaks.
    app.SetKillSwitch(true);
    EXPECT_EQ(reportJson(app), fixtures["clean"]);

    // The system asks a resolver in a private range first, which the routes send around the
    // tunnel; a local forwarder is listed but not held against the tunnel. The kill switch would
    // refuse that resolver (the LAN stays reachable, its resolvers do not), so it is off here.
    app.SetKillSwitch(false);
    std::ofstream("/etc/resolv.conf") << "nameserver " << ns::kLanIP << "\nnameserver 1.1.1.1\nnameserver 127.0.0.53\n";
    auto leak = reportJson(app);
    EXPECT_EQ(leak["systemResolvers"][2], (nlohmann::json{{"address", "127.0.0.53"}, {"path", "local"}}));
    leak["systemResolvers"].erase(2);
    auto dnsLeakWithoutKillSwitch = fixtures["dnsLeak"];
    dnsLeakWithoutKillSwitch["killSwitch"] = false;
    dnsLeakWithoutKillSwitch["killSwitchBlocking"] = false;
    EXPECT_EQ(leak, dnsLeakWithoutKillSwitch);
    // With the kill switch the LAN's resolver (the system's first, which the test asks) is never
    // reached.
    app.SetKillSwitch(true);
    EXPECT_EQ(reportJson(app)["resolversSeen"], (nlohmann::json{"8.8.8.8"}));

    ASSERT_TRUE(app.Disconnect().ok());
    auto after = reportJson(app);
    EXPECT_EQ(after["verdict"], "notConnected") << after;
    EXPECT_EQ(after["killSwitchBlocking"], false) << after;
    EXPECT_EQ(after["ipv6"], "open") << "the probe reaches the server on the link";

    // The probe refused: the default route alone is a way out. Without it as well, no IPv6.
    const std::string defaultRoute = std::string("default via ") + ns::kServerIPv6 + " dev " + ns::kWan;
    ASSERT_EQ(ns::sh("nft add table inet leak_probe && nft add chain inet leak_probe out "
                     "'{ type filter hook output priority filter; }' && nft add rule inet leak_probe out "
                     "ip6 daddr " + std::string(ns::kServerIPv6) + " reject").status, 0);
    EXPECT_EQ(reportJson(app)["ipv6"], "open");
    ASSERT_EQ(ns::sh("ip -6 route del " + defaultRoute).status, 0);
    EXPECT_EQ(reportJson(app)["ipv6"], "none");
    EXPECT_EQ(ns::sh("ip -6 route add " + defaultRoute + " && nft delete table inet leak_probe").status, 0);
    ns::expectAllUndone(before);
}
