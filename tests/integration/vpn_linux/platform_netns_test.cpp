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
#include "sandboxed_thread.h"
#include "vpn/linux/proc_view.h"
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

namespace {

// A program of another local user (nobody) that runs `path arg`. Everything is made before the
// fork: the child of a threaded program may make async-signal-safe calls only.
pid_t runAsAnotherUser(const std::string& path, const std::string& arg) {
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        const gid_t nobody = 65534;
        if (setgroups(1, &nobody) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
            setresuid(nobody, nobody, nobody) == 0)
            execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

// A connect ends the copies of our programs that an earlier run left, known by their executable
// file: a program named xray elsewhere, here another user's, lives on, and so does this process.
TEST(VpnLinuxNetns, StrayProgramsAreKnownByTheirExecutableFile) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    namespace fs = std::filesystem;
    LinuxPlatform p(ns::platformOptions());
    const fs::path dir = fs::path(ns::tmpDir()) / "procs";
    // As the service starts its programs: as their own user.
    auto start = [&](const fs::path& path) -> std::unique_ptr<nuo::vpn::linuxsys::ChildProcess> {
        nuo::vpn::ProcessStart req;
        req.path = path.string();
        req.args = {"sleep"};
        req.user = p.tunnelUser();
        auto proc = nuo::vpn::linuxsys::startChild(req);
        EXPECT_TRUE(proc) << (proc ? "" : proc.error().text());
        return proc ? std::move(*proc) : nullptr;
    };
    // Another user's program named xray, a copy of sleep in a directory of its own.
    char tmpl[] = "/tmp/nuo-stray-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path elsewhere = tmpl;
    struct Remove {
        fs::path dir;
        ~Remove() { fs::remove_all(dir); }
    } removeElsewhere{elsewhere};
    fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    const fs::path theirsPath = elsewhere / "xray";
    fs::copy_file(fs::canonical("/bin/sleep"), theirsPath);
    fs::permissions(theirsPath, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::others_read);
    const pid_t theirs = runAsAnotherUser(theirsPath.string(), "600");
    ASSERT_GT(theirs, 0);
    ASSERT_TRUE(ns::eventually([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(theirs) + "/exe", ec) == theirsPath;
    }));

    // Started and ended with the rights of the service's sandbox, to which a program of the
    // programs' user shows its executable only when asked with that user's ids.
    std::unique_ptr<nuo::vpn::linuxsys::ChildProcess> sibling;
    nuo::test::runInServiceSandbox([&] {
        auto ours = start(ns::installTool(NUO_E_HELPER, dir / "xray", "xray"));
        sibling = start(ns::installTool(NUO_E_HELPER, dir / "xray", "xray-helper"));
        ASSERT_TRUE(ours && sibling);
        EXPECT_FALSE(p.killStrayProgram(dir / "xray" / "xray"));
        EXPECT_TRUE(ns::eventually([&] { return exited(ours->pid()); }));
        EXPECT_FALSE(exited(sibling->pid()));
        EXPECT_FALSE(exited(theirs));
    });
    ASSERT_TRUE(sibling);
    // The same file run by another user is not ours: a package may link our tool to an installed
    // program that anyone runs.
    const pid_t sameFile = runAsAnotherUser((dir / "xray" / "xray").string(), "sleep");
    ASSERT_GT(sameFile, 0);
    ASSERT_TRUE(ns::eventually([&] { return nuo::vpn::linuxsys::executableOf(sameFile) == dir / "xray" / "xray"; }));
    auto again = start(dir / "xray" / "xray");
    ASSERT_TRUE(again);
    EXPECT_FALSE(p.killStrayProgram(dir / "xray" / "xray"));
    EXPECT_TRUE(ns::eventually([&] { return exited(again->pid()); }));
    EXPECT_FALSE(exited(sameFile));
    kill(sameFile, SIGKILL);
    waitpid(sameFile, nullptr, 0);

    // Through a link to the program (as a package links the tool directory's xray to an installed
    // one), and a copy whose file an upgrade replaced while it ran.
    fs::create_directories(dir / "linked");
    fs::create_symlink(dir / "xray" / "xray-helper", dir / "linked" / "xray");
    EXPECT_FALSE(p.killStrayProgram(dir / "linked" / "xray"));
    EXPECT_TRUE(ns::eventually([&] { return exited(sibling->pid()); }));
    auto old = start(ns::installTool(NUO_E_HELPER, dir / "old", "tun2socks"));
    ASSERT_TRUE(old);
    fs::remove(dir / "old" / "tun2socks");
    ns::installTool(NUO_E_HELPER, dir / "old", "tun2socks");
    EXPECT_FALSE(p.killStrayProgram(dir / "old" / "tun2socks"));
    EXPECT_TRUE(ns::eventually([&] { return exited(old->pid()); }));

    // Never this process, and the other user's program lived through it all.
    EXPECT_FALSE(p.killStrayProgram("/proc/self/exe"));
    EXPECT_FALSE(exited(theirs));
    kill(theirs, SIGKILL);
    waitpid(theirs, nullptr, 0);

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
        p.cleanupStaleState(std::filesystem::path(ns::tmpDir()) / "xray", "10.0.85.1");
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
