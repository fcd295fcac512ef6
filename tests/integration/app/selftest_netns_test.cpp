// nuo-vpn-tool selftest against the real tunnel: Debian's v2ray as Xray and this build's
// tun2socks in the client namespace, the VLESS server, the echo service and the resolvers in the
// server namespace (also a resolver on the gateway, which may answer only without the tunnel).
// The command itself runs in full and every step passes; the run with the kill switch's rules
// broken behind the Manager's back names the steps that find it; Ctrl+C in the middle takes
// everything down in the usual order.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "../tun2socks_linux/tunnel_fixture.h"
#include "../tun2socks_linux/world.h"
#include "app/selftest.h"
#include "platform/dns.h"
#include "vpn/linux/linux_platform.h"

namespace ns = nuo::test::netns;
namespace tn = nuo::test::tunnel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif

const std::string kEcho = std::string("http://") + tn::kHttpHost + "/ip";
const std::string kResolverEcho = "whoami.nuo-test.example";

// Every step of a run, in order.
const std::vector<std::string> kSteps = {
    "start.rights",        "start.alone",         "start.programs",     "start.runtime",
    "start.gateway",       "start.firewall",      "connect.port",       "connect.xray",
    "connect.adapter",     "connect.configure",   "connect.routes",     "connect.killswitch",
    "connect.check",       "check.adapter",       "check.routes",       "check.killswitch",
    "traffic.exit",        "traffic.leaktest",    "traffic.physical",   "traffic.dns",
    "traffic.ipv6",        "drop.xray",           "drop.block",         "drop.reconnect",
    "disconnect.disconnect", "disconnect.routes", "disconnect.rules",   "disconnect.adapter",
    "disconnect.processes", "disconnect.direct",
};

std::string readAll(const fs::path& p) { return ns::readFile(p.string()); }

// The outer run: the world with a resolver on the gateway too, then the test inside.
void runInside() {
    tn::WorldRun run;
    run.moreDns = {ns::kGateway};
    std::printf("%s", tn::runInsideWorld(run).c_str());
}

// The tool beside its programs, as a build or the package lays them out.
fs::path installTool() {
    const fs::path base = ns::appDir();
    ns::installTool("/usr/bin/v2ray", base / "xray", "xray");
    ns::installTool(NUO_TUN2SOCKS, base / "xray", "tun2socks");
    return ns::installTool(NUO_TOOL, base, "nuo-vpn-tool");
}

// The tool with the world's services; its configuration and state go to a /run and a /var/lib of
// its own (tmpfs in a mount namespace of its own), never the machine's. Standard output goes to `out`.
pid_t startTool(const fs::path& tool, const fs::path& report, const fs::path& out) {
    const std::vector<std::string> args = {tool.string(), "selftest", tn::vlessLink("none", "tcp"), "--report",
                                           report.string(), "--echo", kEcho, "--echo", kEcho, "--echo", kEcho,
                                           "--ipv6-probe", "[" + std::string(ns::kServerIPv6) + "]:" + std::to_string(ns::kTcpPort),
                                           "--dns-echo", kResolverEcho};
    const pid_t pid = fork();
    if (pid == 0) {
        // The resolver's backup of a root program lives in /var/lib/nuo-vpn: this run's own too,
        // or runs beside each other would restore each other's.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
            mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0)
            _exit(126);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        setenv("NUO_TUNNEL_USER", nuo::test::kTunnelUserSpec, 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The exit status, or -1 when it did not end within `timeout` (it is killed then).
int waitTool(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended = ns::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::map<std::string, nlohmann::json> stepsOf(const nlohmann::json& report) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& s : report["steps"]) out[s["name"].get<std::string>()] = s;
    return out;
}

std::vector<std::string> namesOf(const nlohmann::json& report) {
    std::vector<std::string> out;
    for (const auto& s : report["steps"]) out.push_back(s["name"]);
    return out;
}

}  // namespace

TEST(SelftestNetns, EveryStepPassesWithTheRealPrograms) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) return runInside();
    const auto routes = ns::mainRoutes();
    const fs::path tool = installTool();
    const fs::path report = fs::path(ns::tmpDir()) / "report.json", out = fs::path(ns::tmpDir()) / "table.txt";

    const int code = waitTool(startTool(tool, report, out), 120s * kSlowdown);
    const std::string table = readAll(out);
    EXPECT_EQ(code, 0) << table;
    const auto j = nlohmann::json::parse(readAll(report), nullptr, false);
    ASSERT_TRUE(j.is_object()) << readAll(report);
    EXPECT_EQ(namesOf(j), kSteps);
    for (const auto& s : j["steps"]) EXPECT_EQ(s["result"], "ok") << s.dump();
    EXPECT_EQ(j["passed"], true);
    // Xray was asked for its version (as the tunnel user, as the tunnel runs it).
    const std::string programs = stepsOf(j)["start.programs"]["detail"];
    EXPECT_NE(programs.find("xray: V2Ray 4."), std::string::npos) << programs;
    EXPECT_NE(table.find("Every step passed."), std::string::npos) << table;
    // The link's user id is the secret of a link; neither it nor the link appears.
    for (const std::string& text : {readAll(report), table}) {
        EXPECT_EQ(text.find(ns::kVlessUser), std::string::npos) << text;
        EXPECT_EQ(text.find("vless://"), std::string::npos) << text;
    }
    ns::expectAllUndone(routes);
    // The resolver the run asked outside the tunnel answers once the tunnel is gone: its silence
    // was the block's.
    EXPECT_TRUE(nuo::platform::newUdpDnsResolver(ns::kGateway, 53, {1s, 2s})->lookupHost("www.google.com"));
}

TEST(SelftestNetns, CtrlCTakesEverythingDownInTheUsualOrder) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) return runInside();
    const auto routes = ns::mainRoutes();
    const fs::path tool = installTool();
    const fs::path report = fs::path(ns::tmpDir()) / "report.json", out = fs::path(ns::tmpDir()) / "table.txt";

    const pid_t pid = startTool(tool, report, out);
    // Interrupted while connected: the tunnel's routes are there.
    ASSERT_TRUE(ns::eventually([&] { return ns::containsAll(ns::mainRoutes(), ns::tunnelRoutes(ns::kWan)); },
                               30s * kSlowdown))
        << readAll(out);
    kill(pid, SIGINT);
    EXPECT_EQ(waitTool(pid, 30s * kSlowdown), 130) << readAll(out);
    const auto j = nlohmann::json::parse(readAll(report), nullptr, false);
    ASSERT_TRUE(j.is_object()) << readAll(report);
    EXPECT_EQ(j["stopped"], true);
    EXPECT_EQ(j["passed"], false);
    auto steps = stepsOf(j);
    for (const char* name : {"disconnect.disconnect", "disconnect.routes", "disconnect.rules", "disconnect.adapter",
                             "disconnect.processes"})
        EXPECT_EQ(steps[name]["result"], "ok") << steps[name].dump();
    // Nothing failed: the steps it did not come to are skipped, the one under way too.
    for (const auto& s : j["steps"]) EXPECT_NE(s["result"], "failed") << s.dump();
    EXPECT_EQ(steps["disconnect.direct"]["result"], "skipped");
    EXPECT_EQ(steps["drop.reconnect"]["result"], "skipped");
    EXPECT_NE(readAll(out).find("Stopped before the end"), std::string::npos) << readAll(out);
    // Taken down by the run itself: the resolvers are back too, which no kernel does for us.
    ns::expectAllUndone(routes);
}

// The rules broken behind the Manager's back once connected: the IPv6 block left out.
TEST(SelftestNetns, BrokenKillSwitchRulesNameTheirSteps) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) return runInside();
    const auto routes = ns::mainRoutes();
    ns::installTool("/usr/bin/v2ray", ns::appDir() / "xray", "xray");
    ns::installTool(NUO_TUN2SOCKS, ns::appDir() / "xray", "tun2socks");

    auto steps = std::make_shared<nuo::app::ConnectStepLog>();
    auto platform = std::make_shared<nuo::vpn::LinuxPlatform>(ns::platformOptions());
    nuo::vpn::ManagerOptions mo;
    mo.baseDir = ns::appDir().string();
    mo.tempDir = fs::path(ns::tmpDir()) / "temp";
    mo.reconnectDelays = nuo::app::kSelftestReconnectDelays;
    mo.onConnectStep = [steps](std::string_view step, const nuo::Error& err) { steps->done(step, err); };
    nuo::vpn::Manager manager(platform, mo);
    auto system = nuo::app::newSelftestSystem();

    nuo::app::SelftestSetup setup;
    setup.link = tn::vlessLink("none", "tcp");
    setup.echoServices = {kEcho, kEcho};
    setup.leakTest.resolverEchoName = kResolverEcho;
    setup.leakTest.ipv6Host = ns::kServerIPv6;
    setup.leakTest.ipv6Port = ns::kTcpPort;
    setup.dnsTestHost = "example.com";
    std::string broken;
    setup.afterConnect = [&] {
        nuo::vpn::NetworkPolicy p = manager.firewallPolicy();
        std::erase_if(p.rules, [](const nuo::vpn::PolicyRule& r) { return r.name == "NUO KS Block IPv6 Out"; });
        broken = platform->firewall().apply(p).text();
    };
    nuo::app::Selftest selftest(manager, *platform, *system, steps, setup);
    const auto report = selftest.run();
    EXPECT_EQ(broken, "");

    std::map<std::string, const nuo::app::SelftestStep*> byName;
    for (const auto& s : report.steps) byName[s.name] = &s;
    ASSERT_EQ(byName.size(), kSteps.size());
    const auto& ks = *byName.at("check.killswitch");
    EXPECT_EQ(ks.outcome, nuo::app::StepOutcome::failed);
    EXPECT_NE(ks.detail.find("NUO KS Block IPv6 Out"), std::string::npos) << ks.detail;
    // What the missing rule lets out is found by the probes too.
    EXPECT_EQ(byName.at("traffic.ipv6")->outcome, nuo::app::StepOutcome::failed) << byName.at("traffic.ipv6")->detail;
    EXPECT_EQ(byName.at("traffic.leaktest")->outcome, nuo::app::StepOutcome::failed);
    EXPECT_NE(byName.at("traffic.leaktest")->detail.find("ipv6Open"), std::string::npos);
    // The rest holds, and the take-down leaves nothing.
    for (const char* name : {"connect.killswitch", "check.routes", "check.adapter", "traffic.exit", "traffic.physical",
                             "traffic.dns", "disconnect.disconnect", "disconnect.rules", "disconnect.routes"})
        EXPECT_EQ(byName.at(name)->outcome, nuo::app::StepOutcome::ok) << name << ": " << byName.at(name)->detail;
    EXPECT_EQ(nuo::app::selftestExitCode(report), 1);
    ns::expectAllUndone(routes);
}
