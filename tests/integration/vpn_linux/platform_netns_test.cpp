// The Linux platform against real interfaces, routes, nftables and processes, inside network
// namespaces the tests make.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "vpn/linux/process.h"
#include "vpn/policy.h"

namespace ns = nuo::test::netns;
using nuo::vpn::LinuxPlatform;
using ns::Route;
using ns::mainRoutes;
using ns::tunnelRoutes;
using ns::containsAll;
using ns::containsNone;
using ns::nameservers;

namespace {

// The kill switch's set while connected to `server`, and the programs' permits alone.
nuo::vpn::NetworkPolicy blockFor(const std::string& server) {
    return nuo::vpn::policyFor(nuo::vpn::state::Connected{}, {true, server, "", ""});
}
nuo::vpn::NetworkPolicy permitsOnly() {
    return nuo::vpn::policyFor(nuo::vpn::state::Connected{}, {false, "", "", ""});
}

bool exited(pid_t pid) {
    std::string stat = ns::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

}  // namespace

TEST(VpnLinuxNetns, AdapterRoutesDnsAndCountersAreMadeAndUndone) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    LinuxPlatform p(ns::platformOptions());
    const auto before = mainRoutes();

    auto gw = p.getGatewayInfoNative();
    ASSERT_TRUE(gw) << gw.error().text();
    EXPECT_EQ(gw->IP, ns::kGateway);
    EXPECT_EQ(static_cast<int>(gw->IfIndex), ns::ifIndex(ns::kWan));
    EXPECT_TRUE(p.isInterfaceUp(gw->IfIndex));

    auto tun = ns::startFakeTun2socks(p);
    ASSERT_TRUE(tun);
    // The waits ignore letter case, the lookup by name does not.
    auto wrongCase = p.getInterfaceIndex("nuo-vpn-tun");
    ASSERT_FALSE(wrongCase);
    EXPECT_EQ(wrongCase.error().text(), "interface \"nuo-vpn-tun\" not found: no such network interface");

    const std::vector<std::string> dns = {"1.1.1.1", "8.8.8.8"};
    auto idx = p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "24", "10.0.85.1", dns);
    ASSERT_TRUE(idx) << idx.error().text();
    EXPECT_EQ(static_cast<int>(*idx), ns::ifIndex("NUO-VPN-TUN"));
    auto addrs = ns::ipJson("-4 addr show dev NUO-VPN-TUN");
    ASSERT_EQ(addrs[0]["addr_info"].size(), 1u);
    EXPECT_EQ(addrs[0]["addr_info"][0].value("local", ""), "10.0.85.2");
    EXPECT_EQ(addrs[0]["addr_info"][0].value("prefixlen", 0), 24);
    EXPECT_TRUE(mainRoutes().contains(Route{"default", "10.0.85.1", "NUO-VPN-TUN", 0}));
    EXPECT_EQ(ns::readFile("/proc/sys/net/ipv6/conf/NUO-VPN-TUN/disable_ipv6"), "1\n");
    EXPECT_EQ(nameservers(), "1.1.1.1 8.8.8.8 ");
    // Again: the address and the route exist already, which counts as success.
    auto again = p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "24", "10.0.85.1", dns);
    EXPECT_TRUE(again) << again.error().text();

    for (int round = 0; round < 2; ++round) {
        nuo::Error e = p.setupRoutesBatch(ns::kServerIP, gw->IP, gw->IfIndex, *idx, "10.0.85.1");
        EXPECT_FALSE(e) << e.text();
    }
    EXPECT_TRUE(containsAll(mainRoutes(), tunnelRoutes(ns::kWan)));

    // Packets written into the device (the stand-in echoes what it reads) move both counters.
    auto s0 = p.getAdapterStats("NUO-VPN-TUN");
    ASSERT_TRUE(s0) << s0.error().text();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(ns::udpSend("198.18.0.1", 9, 1000), 0);
    EXPECT_TRUE(ns::eventually([&] {
        auto s = p.getAdapterStats("NUO-VPN-TUN");
        return s && s->bytesSent >= s0->bytesSent + 5000 && s->bytesReceived >= s0->bytesReceived + 5000;
    }));

    p.removeRoutesBatch(ns::kServerIP, gw->IP, gw->IfIndex, *idx, "10.0.85.1");
    EXPECT_TRUE(containsNone(mainRoutes(), tunnelRoutes(ns::kWan)));
    EXPECT_NE(ns::readFile("/etc/resolv.conf"), ns::kOriginalResolvConf) << "the routes leave DNS alone";
    p.restoreDNS();
    EXPECT_EQ(ns::readFile("/etc/resolv.conf"), ns::kOriginalResolvConf);
    EXPECT_FALSE(std::filesystem::exists(ns::platformOptions().resolver.backup));
    // Deleting what is gone already counts as success.
    EXPECT_FALSE(p.nativeDeleteRoute("0.0.0.0", 1, "10.0.85.1", *idx));

    tun->terminate();
    EXPECT_FALSE(p.interfaceExists("NUO-VPN-TUN"));
    EXPECT_EQ(mainRoutes(), before);
}

TEST(VpnLinuxNetns, FailuresCarryTheirTexts) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    LinuxPlatform p(ns::platformOptions());
    const uint32_t wan = static_cast<uint32_t>(ns::ifIndex(ns::kWan));

    auto missing = p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "24", "10.0.85.1", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "get interface index: interface \"NUO-VPN-TUN\" not found: no such network interface");
    auto stats = p.getAdapterStats("");
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().text(), "empty adapter name");
    EXPECT_EQ(p.setupRoutesBatch("vpn.example", ns::kGateway, wan, wan, "10.0.85.1").text(),
              "invalid IPs: server=vpn.example gw=198.51.100.1 tunGW=10.0.85.1");

    auto tun = ns::startFakeTun2socks(p);
    ASSERT_TRUE(tun);
    auto badGw = p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "24", "gw", {});
    ASSERT_FALSE(badGw);
    EXPECT_EQ(badGw.error().text(), "invalid gateway IP: gw");
    auto badIp = p.configureTUNBatch("NUO-VPN-TUN", "2001:db8::5", "24", "10.0.85.1", {});
    ASSERT_FALSE(badIp);
    EXPECT_EQ(badIp.error().text(), "set IP address: invalid IP: 2001:db8::5");

    // An IPv6 server passes the check; only its best-effort /32 route is left out.
    auto idx = p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "0", "10.0.85.1", {});
    ASSERT_TRUE(idx) << idx.error().text();
    EXPECT_EQ(ns::ipJson("-4 addr show dev NUO-VPN-TUN")[0]["addr_info"][0].value("prefixlen", 0), 24);
    EXPECT_FALSE(p.setupRoutesBatch("2001:db8::1", ns::kGateway, wan, *idx, "10.0.85.1"));
    // A critical route that cannot be added fails the set-up.
    EXPECT_EQ(p.setupRoutesBatch(ns::kServerIP, ns::kGateway, wan, *idx, "2001:db8::9").text(),
              "critical route 0.0.0.0/1: invalid IPv4 next hop: 2001:db8::9");
    p.removeRoutesBatch(ns::kServerIP, ns::kGateway, wan, *idx, "10.0.85.1");

    // An on-link default route (no next hop) is never the gateway.
    ASSERT_EQ(ns::sh("ip route replace default dev wan0").status, 0);
    auto gw = p.getGatewayInfoNative();
    ASSERT_FALSE(gw);
    EXPECT_EQ(gw.error().text(), "no default route found");

    // A cached gateway stays valid only while its interface is up.
    EXPECT_TRUE(p.isInterfaceUp(wan));
    ASSERT_EQ(ns::sh("ip link set wan0 down").status, 0);
    EXPECT_FALSE(p.isInterfaceUp(wan));
    EXPECT_FALSE(p.isInterfaceUp(0));
}

TEST(VpnLinuxNetns, KillSwitchPermitsOnlyTheListedTraffic) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    LinuxPlatform p(ns::platformOptions());
    // An empty policy before any use in the process changes nothing.
    ASSERT_FALSE(p.firewall().apply({}));
    EXPECT_EQ(ns::sh("nft list ruleset").output, "");

    ASSERT_FALSE(p.firewall().apply(permitsOnly()));
    // A second block, as after a reconnect to another server over a held set, replaces the set.
    for (const char* server : {ns::kOtherIP, ns::kServerIP}) {
        nuo::Error e = p.firewall().apply(blockFor(server));
        ASSERT_FALSE(e) << e.text();
    }
    std::map<std::string, int> comments;
    auto listed = nlohmann::json::parse(ns::sh("nft -j list table inet nuo_vpn").output, nullptr, false);
    ASSERT_TRUE(listed.contains("nftables")) << listed.dump();
    for (const auto& item : listed["nftables"])
        if (item.contains("rule")) ++comments[item["rule"].value("comment", "")];
    EXPECT_EQ(comments["NUO VPN Xray Out"], 1);
    EXPECT_EQ(comments["NUO KS Allow VPN Server"], 1);
    EXPECT_EQ(comments["NUO KS Block All Out"], 2);  // TCP reset and the rest
    const std::string ll = ns::env("NUO_E_SERVER_LL");
    const int wan = ns::ifIndex(ns::kWan);
    struct Case {
        const char* what;
        bool tcp;
        std::string address;
        int port;
        bool allowed;
    };
    const Case cases[] = {
        {"the VPN server", true, ns::kServerIP, ns::kTcpPort, true},
        {"another outside host", true, ns::kOtherIP, ns::kTcpPort, false},
        {"DNS over UDP to 1.1.1.1", false, "1.1.1.1", 53, true},
        {"DNS over UDP to 8.8.8.8", false, "8.8.8.8", 53, true},
        {"DNS over TCP to 1.1.1.1", true, "1.1.1.1", 53, false},
        {"a host in 192.168.0.0/16", true, ns::kLanIP, ns::kTcpPort, true},
        {"172.32.0.1, outside 172.16.0.0/12", true, ns::kOutsideLanIP, ns::kTcpPort, false},
        {"a global IPv6 address", true, ns::kServerIPv6, ns::kTcpPort, false},
        {"an IPv6 link-local address", true, ll, ns::kTcpPort, true},
    };
    for (const Case& c : cases) {
        int err = c.tcp ? ns::tcpConnect(c.address, c.port, "", wan) : ns::udpEcho(c.address, c.port);
        EXPECT_EQ(err, c.allowed ? 0 : ECONNREFUSED) << c.what << ": " << strerror(err);
    }

    // The tunnel programs' user passes everywhere; another user does not, not even one whose
    // group is the programs' own.
    const auto connectsAs = [](uid_t uid, gid_t gid) {
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
            _exit(ns::tcpConnect(ns::kOtherIP, ns::kTcpPort) == 0 ? 0 : 1);
        }
        int st = 0;
        waitpid(child, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    const nuo::vpn::ProgramUser programs = *p.tunnelUser();
    EXPECT_EQ(connectsAs(programs.uid, programs.gid), 0) << "the tunnel programs' user was blocked";
    EXPECT_EQ(connectsAs(programs.uid + 1, programs.gid), 1) << "another user of the programs' group passed";
    EXPECT_EQ(connectsAs(programs.uid + 1, 28586), 1) << "the group the programs once ran with still passes";

    // Whatever is routed into the adapter passes; the same packet through the physical link does not.
    auto tun = ns::startFakeTun2socks(p);
    ASSERT_TRUE(tun);
    ASSERT_TRUE(p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "24", "10.0.85.1", {}));
    EXPECT_EQ(ns::udpSend("198.18.0.1", 9, 100, "NUO-VPN-TUN"), 0);
    EXPECT_EQ(ns::udpSend("198.18.0.1", 9, 100, ns::kWan), EPERM);

    // An empty policy removes the set and the per-connection permits.
    ASSERT_FALSE(p.firewall().apply({}));
    EXPECT_EQ(ns::tcpConnect(ns::kOtherIP, ns::kTcpPort, ns::kWan), 0);
    auto table = nlohmann::json::parse(ns::sh("nft -j list table inet nuo_vpn").output, nullptr, false);
    ASSERT_TRUE(table.contains("nftables")) << table.dump();
    for (const auto& item : table["nftables"]) EXPECT_FALSE(item.contains("rule")) << item.dump();
}

TEST(VpnLinuxNetns, KillProcessByNameMatchesWholeNamesIgnoringCase) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    LinuxPlatform p(ns::platformOptions());
    const std::filesystem::path dir = std::filesystem::path(ns::tmpDir()) / "procs";
    auto start = [&](const std::string& name) {
        nuo::vpn::ProcessStart req;
        req.path = ns::installTool(NUO_E_HELPER, dir, name).string();
        req.args = {"sleep"};
        req.user = p.tunnelUser();
        auto proc = p.startProcess(req);
        EXPECT_TRUE(proc) << (proc ? "" : proc.error().text());
        return proc ? std::move(*proc) : nullptr;
    };
    auto exact = start("tun2socks");
    auto longer = start("tun2socks-helper");
    auto* exactChild = dynamic_cast<nuo::vpn::linuxsys::ChildProcess*>(exact.get());
    auto* longerChild = dynamic_cast<nuo::vpn::linuxsys::ChildProcess*>(longer.get());
    ASSERT_TRUE(exactChild && longerChild);

    EXPECT_FALSE(p.killProcessByName("TUN2SOCKS"));
    EXPECT_TRUE(ns::eventually([&] { return exited(exactChild->pid()); }));
    EXPECT_FALSE(exited(longerChild->pid()));
    // Never this process, even when the name matches.
    EXPECT_FALSE(p.killProcessByName(std::filesystem::read_symlink("/proc/self/exe").filename().string()));

    nuo::vpn::ProcessStart absent;
    absent.path = (dir / "absent").string();
    absent.user = p.tunnelUser();
    auto missing = p.startProcess(absent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "fork/exec " + (dir / "absent").string() + ": No such file or directory");
}

// The kernel drops the kill switch with the process that made it; the next start puts the
// resolver configuration that the crash left behind back.
TEST(VpnLinuxNetns, CrashLeavesNoKillSwitchAndStaleDnsIsRestored) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (ns::inner()) {
        LinuxPlatform p(ns::platformOptions());
        if (ns::phase() == "crash") {
            auto tun = ns::startFakeTun2socks(p);
            ASSERT_TRUE(tun);
            ASSERT_TRUE(p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "24", "10.0.85.1", {"1.1.1.1", "8.8.8.8"}));
            ASSERT_FALSE(p.firewall().apply(blockFor(ns::kServerIP)));
            std::ofstream(ns::tmpDir() + "/ready") << "1";
            while (true) pause();
        }
        EXPECT_EQ(nameservers(), "1.1.1.1 8.8.8.8 ");
        p.cleanupStaleState("10.0.85.1");
        EXPECT_EQ(ns::readFile("/etc/resolv.conf"), ns::kOriginalResolvConf);
        EXPECT_FALSE(std::filesystem::exists(ns::platformOptions().resolver.backup));
        return;
    }
    std::string error;
    auto topo = ns::Topology::create(error);
    ASSERT_TRUE(topo) << error;
    const std::string inClient = "ip netns exec " + topo->client + " ";
    pid_t crash = topo->startInner("crash");
    ASSERT_TRUE(ns::eventually([&] { return std::filesystem::exists(topo->tmpDir + "/ready"); },
                               std::chrono::seconds(20)));
    EXPECT_EQ(ns::sh(inClient + "nft list table inet nuo_vpn >/dev/null 2>&1").status, 0);
    kill(crash, SIGKILL);
    waitpid(crash, nullptr, 0);
    EXPECT_TRUE(ns::eventually([&] { return ns::sh(inClient + "nft list ruleset").output.empty(); }))
        << ns::sh(inClient + "nft list ruleset").output;
    std::string log;
    EXPECT_TRUE(topo->waitInner(topo->startInner("recover"), log)) << log;
}
