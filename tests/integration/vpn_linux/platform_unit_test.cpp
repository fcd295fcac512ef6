// The Linux platform's decisions that need no system: gateway choice, prefix reading, the
// systemd-resolved test, the kill switch's rule text; child processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/linux/unique_fd.h"
#include "vpn/linux/interfaces.h"
#include "sandboxed_thread.h"
#include "support/squatter.h"
#include "vpn/linux/killswitch.h"
#include "vpn/linux/listeners.h"
#include "vpn/linux/process.h"
#include "vpn/policy.h"
#include "vpn/linux/resolver.h"
#include "vpn/linux/route_watch.h"
#include "vpn/linux/routes.h"
#include "vpn/linux/tunconfig.h"
#include "vpn/netaddr.h"
#include "vpn/poll.h"

using namespace nuo::vpn::linuxsys;

namespace {

RouteInfo route(const char* dst, int prefix, const char* gw, int ifIndex, uint32_t metric) {
    RouteInfo r;
    inet_pton(AF_INET, dst, &r.dst);
    r.prefixLen = prefix;
    if (gw != nullptr) {
        in_addr a{};
        inet_pton(AF_INET, gw, &a);
        r.gateway = a;
    }
    r.ifIndex = ifIndex;
    r.metric = metric;
    return r;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell an absent file
// from an empty one has to check for existence itself.
std::string slurpFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Descriptors of this process without close-on-exec, beyond the standard streams.
std::set<int> inheritable() {
    std::set<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        // A negative result means the descriptor was closed between the listing and this call; it
        // is left out.
        if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
    }
    return out;
}

}  // namespace

TEST(VpnLinuxGateway, LowestMetricFirstOnTiesNeverOnLink) {
    struct Case {
        const char* what;
        std::vector<RouteInfo> routes;
        // Success and failure are folded into one string, so a single comparison in the loop
        // covers both, and a wrong error text fails as clearly as a wrong gateway.
        std::string want;  // "ip@ifindex" or the error text
    };
    const Case cases[] = {
        {"lowest metric wins",
         {route("0.0.0.0", 0, "192.168.1.1", 2, 25), route("0.0.0.0", 0, "10.1.1.1", 3, 0)},
         "10.1.1.1@3"},
        {"first of equal metrics",
         {route("0.0.0.0", 0, "192.168.1.1", 2, 0), route("0.0.0.0", 0, "10.1.1.1", 3, 0)},
         "192.168.1.1@2"},
        {"on-link default and non-default routes are skipped",
         {route("0.0.0.0", 0, nullptr, 2, 0), route("0.0.0.0", 0, "0.0.0.0", 2, 0), route("0.0.0.0", 1, "10.0.85.1", 9, 0),
          route("192.168.1.0", 24, "192.168.1.254", 2, 0), route("0.0.0.0", 0, "172.16.0.1", 4, 600)},
         "172.16.0.1@4"},
        {"only an on-link default", {route("0.0.0.0", 0, nullptr, 2, 0)}, "no default route found"},
        {"empty table", {}, "no routes in routing table"},
    };
    for (const Case& c : cases) {
        auto got = pickDefaultGateway(c.routes);
        std::string text = got ? got->IP + "@" + std::to_string(got->IfIndex) : got.error().text();
        EXPECT_EQ(text, c.want) << c.what;
    }
}

TEST(VpnLinuxGateway, PhysicalGatewayNeverTheAdaptersOwnDefaultRoute) {
    // While connected: the adapter (index 9) carries a default route of metric 0.
    const std::vector<RouteInfo> routes = {route("0.0.0.0", 0, "10.0.85.1", 9, 0), route("0.0.0.0", 1, "10.0.85.1", 9, 3),
                                           route("0.0.0.0", 0, "192.168.1.1", 2, 100)};
    // Without a second argument only the metric decides, so the adapter's 0 beats the 100 of
    // interface 2.
    EXPECT_EQ(pickDefaultGateway(routes)->IfIndex, 9u);  // why the physical lookup skips it
    // The second argument is the interface index to leave out. With 9 excluded, the row of metric
    // 100 is the only default route that remains.
    EXPECT_EQ(pickDefaultGateway(routes, 9)->IP, "192.168.1.1");
    // With nothing but the adapter's rows the lookup must fail and not fall back to the excluded
    // interface. The row of prefix length 1 would not count as a default route in any case.
    EXPECT_EQ(pickDefaultGateway({routes[0], routes[1]}, 9).error().text(), "no default route found");
}

TEST(VpnLinuxTunConfig, PrefixLengthFallsBackTo24) {
    // Only whole numbers from 1 to 32 are taken as they are. Both ends of the range are tried,
    // with 0 and 33 just outside it, and "2x" must give 24 and not the 2 that a lenient number
    // parser would return.
    const std::pair<const char*, int> cases[] = {{"24", 24}, {"32", 32}, {"1", 1},    {"0", 24},
                                                 {"33", 24}, {"300", 24}, {"", 24}, {"2x", 24}, {"-8", 24}};
    for (auto [text, want] : cases) EXPECT_EQ(nuo::vpn::parsePrefixLength(text), want) << text;
}

TEST(VpnLinuxResolver, StubListenerMeansSystemdResolved) {
    EXPECT_TRUE(pointsToResolvedStub("# managed\nnameserver 127.0.0.53\noptions edns0\n"));
    EXPECT_TRUE(pointsToResolvedStub("nameserver\t127.0.0.54\n"));
    EXPECT_FALSE(pointsToResolvedStub("nameserver 192.168.1.1\n"));
    // The stub's address stands only in a commented line here, so a plain search for the address
    // in the text would answer wrongly.
    EXPECT_FALSE(pointsToResolvedStub("# nameserver 127.0.0.53\nnameserver 9.9.9.9\n"));
}

TEST(VpnLinuxResolver, RestoresTheFileAsItWas) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  // nullopt: no resolv.conf at all
    } const cases[] = {{"with servers", "nameserver 192.0.2.53\n"}, {"empty", ""}, {"absent", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The process id keeps runs that happen at the same time apart. The directory is removed
        // before use as well as after, because a failed ASSERT returns before the removal at the
        // end of the loop.
        const auto dir = std::filesystem::temp_directory_path() / ("nuo-e-resolv-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ResolverPaths paths;
        paths.resolvConf = (dir / "resolv.conf").string();
        // The test does not create the "state" directory; ResolverConfig has to do that, and the
        // check for an empty directory at the end relies on it being there.
        paths.backup = (dir / "state" / "resolv.conf.backup").string();
        // Nothing is ever created at this path, so the result does not depend on whether the
        // machine running the test uses systemd-resolved.
        paths.resolvedSocket = (dir / "no-resolved").string();
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before ResolverConfig looks at it. In the absent case no file is made.
        if (c.before) std::ofstream(paths.resolvConf) << *c.before;

        ResolverConfig rc(paths);
        // The returned value is true in a condition when there is an error, so false means
        // success.
        ASSERT_FALSE(rc.setDNSServers("NUO-VPN-TUN", {"1.1.1.1", "8.8.8.8"}));
        std::ifstream now(paths.resolvConf);
        std::stringstream written;
        written << now.rdbuf();
        // The servers must stand on adjacent lines in the order given, since a resolver asks them
        // in file order. The rest of the file is left open.
        EXPECT_NE(written.str().find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"), std::string::npos);
        // A second connection before the first was undone keeps the first original.
        ASSERT_FALSE(rc.setDNSServers("NUO-VPN-TUN", {"1.1.1.1"}));

        // Restored by a new object, as after a crash.
        ResolverConfig(paths).restore();
        // In the absent case, restoring means removing the file that setDNSServers wrote. The
        // content check alone could not show this, because slurpFile reads a missing file as
        // empty.
        EXPECT_EQ(std::filesystem::exists(paths.resolvConf), c.before.has_value());
        if (c.before) {
            EXPECT_EQ(slurpFile(paths.resolvConf), *c.before);
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir / "state")) << "no backup left";
        std::filesystem::remove_all(dir);
    }
}

// The kill switch's set as nftables rules: every rule family-bound, the programs by their group,
// the heavier rules first (nftables decides by the first match), so the LAN's resolvers are
// refused before the LAN is permitted; forwarded traffic in a chain of its own.
TEST(VpnLinuxKillSwitch, BlockingPolicyRendersAsTheseRules) {
    // Builds the policy of the connected state; the calls below vary nothing but the server text.
    const auto block = [](std::string_view server) {
        return nuo::vpn::policyFor(nuo::vpn::state::Connected{}, {true, std::string(server), "", ""});
    };
    EXPECT_EQ(renderNftRules(block("203.0.113.10"), 4242, "NUO-VPN-TUN"), R"nft(add rule inet nuo_vpn output ip daddr 203.0.113.10 accept comment "NUO KS Allow VPN Server"
add rule inet nuo_vpn output meta nfproto ipv4 oifname "lo" accept comment "NUO KS Allow Localhost Out"
add rule inet nuo_vpn input meta nfproto ipv4 iifname "lo" accept comment "NUO KS Allow Localhost In"
add rule inet nuo_vpn output meta nfproto ipv4 meta skuid 4242 accept comment "NUO KS Allow Xray"
add rule inet nuo_vpn output meta nfproto ipv4 meta skuid 4242 accept comment "NUO KS Allow TUN"
add rule inet nuo_vpn output meta nfproto ipv4 oifname "NUO-VPN-TUN" accept comment "NUO KS Allow TUN Adapter"
add rule inet nuo_vpn output meta nfproto ipv4 ct direction reply accept comment "NUO KS Allow Inbound Replies"
add rule inet nuo_vpn forward meta nfproto ipv4 oifname "NUO-VPN-TUN" accept comment "NUO KS Allow Forwarded TUN Adapter"
add rule inet nuo_vpn forward meta nfproto ipv4 ct direction reply accept comment "NUO KS Allow Forwarded Replies"
add rule inet nuo_vpn forward meta nfproto ipv6 ct direction reply accept comment "NUO KS Allow Forwarded Replies IPv6"
add rule inet nuo_vpn output meta nfproto ipv6 ct direction reply accept comment "NUO KS Allow Inbound Replies IPv6"
add rule inet nuo_vpn output meta nfproto ipv6 oifname "lo" accept comment "NUO KS Allow IPv6 Loopback"
add rule inet nuo_vpn output meta nfproto ipv6 meta skuid 4242 accept comment "NUO KS Allow Xray IPv6"
add rule inet nuo_vpn output meta nfproto ipv6 meta skuid 4242 accept comment "NUO KS Allow TUN IPv6"
add rule inet nuo_vpn output ip daddr 192.168.0.0/16 meta l4proto { tcp, udp } th dport { 53, 853 } meta l4proto tcp reject with tcp reset comment "NUO KS Block DNS LAN 192"
add rule inet nuo_vpn output ip daddr 192.168.0.0/16 meta l4proto { tcp, udp } th dport { 53, 853 } reject with icmpx type admin-prohibited comment "NUO KS Block DNS LAN 192"
add rule inet nuo_vpn output ip daddr 10.0.0.0/8 meta l4proto { tcp, udp } th dport { 53, 853 } meta l4proto tcp reject with tcp reset comment "NUO KS Block DNS LAN 10"
add rule inet nuo_vpn output ip daddr 10.0.0.0/8 meta l4proto { tcp, udp } th dport { 53, 853 } reject with icmpx type admin-prohibited comment "NUO KS Block DNS LAN 10"
add rule inet nuo_vpn output ip daddr 172.16.0.0/12 meta l4proto { tcp, udp } th dport { 53, 853 } meta l4proto tcp reject with tcp reset comment "NUO KS Block DNS LAN 172"
add rule inet nuo_vpn output ip daddr 172.16.0.0/12 meta l4proto { tcp, udp } th dport { 53, 853 } reject with icmpx type admin-prohibited comment "NUO KS Block DNS LAN 172"
add rule inet nuo_vpn forward ip daddr 192.168.0.0/16 meta l4proto { tcp, udp } th dport { 53, 853 } meta l4proto tcp reject with tcp reset comment "NUO KS Block Forwarded DNS LAN 192"
add rule inet nuo_vpn forward ip daddr 192.168.0.0/16 meta l4proto { tcp, udp } th dport { 53, 853 } reject with icmpx type admin-prohibited comment "NUO KS Block Forwarded DNS LAN 192"
add rule inet nuo_vpn forward ip daddr 10.0.0.0/8 meta l4proto { tcp, udp } th dport { 53, 853 } meta l4proto tcp reject with tcp reset comment "NUO KS Block Forwarded DNS LAN 10"
add rule inet nuo_vpn forward ip daddr 10.0.0.0/8 meta l4proto { tcp, udp } th dport { 53, 853 } reject with icmpx type admin-prohibited comment "NUO KS Block Forwarded DNS LAN 10"
add rule inet nuo_vpn forward ip daddr 172.16.0.0/12 meta l4proto { tcp, udp } th dport { 53, 853 } meta l4proto tcp reject with tcp reset comment "NUO KS Block Forwarded DNS LAN 172"
add rule inet nuo_vpn forward ip daddr 172.16.0.0/12 meta l4proto { tcp, udp } th dport { 53, 853 } reject with icmpx type admin-prohibited comment "NUO KS Block Forwarded DNS LAN 172"
add rule inet nuo_vpn output meta nfproto ipv4 udp dport 67 accept comment "NUO KS Allow DHCP 67"
add rule inet nuo_vpn output meta nfproto ipv4 udp dport 68 accept comment "NUO KS Allow DHCP 68"
add rule inet nuo_vpn output ip daddr 1.1.1.1 udp dport 53 accept comment "NUO KS Allow DNS CF"
add rule inet nuo_vpn output ip daddr 8.8.8.8 udp dport 53 accept comment "NUO KS Allow DNS Google"
add rule inet nuo_vpn output ip daddr 192.168.0.0/16 accept comment "NUO KS Allow LAN 192"
add rule inet nuo_vpn output ip daddr 10.0.0.0/8 accept comment "NUO KS Allow LAN 10"
add rule inet nuo_vpn output ip daddr 172.16.0.0/12 accept comment "NUO KS Allow LAN 172"
add rule inet nuo_vpn forward ip daddr 192.168.0.0/16 accept comment "NUO KS Allow Forwarded LAN 192"
add rule inet nuo_vpn forward ip daddr 10.0.0.0/8 accept comment "NUO KS Allow Forwarded LAN 10"
add rule inet nuo_vpn forward ip daddr 172.16.0.0/12 accept comment "NUO KS Allow Forwarded LAN 172"
add rule inet nuo_vpn output ip6 daddr fe80::/10 accept comment "NUO KS Allow IPv6 Link-Local"
add rule inet nuo_vpn output ip6 daddr ff02::/16 accept comment "NUO KS Allow IPv6 Link-Local Multicast"
add rule inet nuo_vpn output meta nfproto ipv4 meta skuid 4242 accept comment "NUO VPN Xray Out"
add rule inet nuo_vpn input meta nfproto ipv4 meta skuid 4242 accept comment "NUO VPN Xray In"
add rule inet nuo_vpn output meta nfproto ipv4 meta skuid 4242 accept comment "NUO VPN TUN Out"
add rule inet nuo_vpn input meta nfproto ipv4 meta skuid 4242 accept comment "NUO VPN TUN In"
add rule inet nuo_vpn output meta nfproto ipv4 meta l4proto tcp reject with tcp reset comment "NUO KS Block All Out"
add rule inet nuo_vpn output meta nfproto ipv4 reject with icmpx type admin-prohibited comment "NUO KS Block All Out"
add rule inet nuo_vpn forward meta nfproto ipv4 meta l4proto tcp reject with tcp reset comment "NUO KS Block Forwarded"
add rule inet nuo_vpn forward meta nfproto ipv4 reject with icmpx type admin-prohibited comment "NUO KS Block Forwarded"
add rule inet nuo_vpn forward meta nfproto ipv6 meta l4proto tcp reject with tcp reset comment "NUO KS Block Forwarded IPv6"
add rule inet nuo_vpn forward meta nfproto ipv6 reject with icmpx type admin-prohibited comment "NUO KS Block Forwarded IPv6"
add rule inet nuo_vpn output meta nfproto ipv6 meta l4proto tcp reject with tcp reset comment "NUO KS Block IPv6 Out"
add rule inet nuo_vpn output meta nfproto ipv6 reject with icmpx type admin-prohibited comment "NUO KS Block IPv6 Out"
)nft");
    // A server that is no IPv4 address gets no permit, and nothing of its text reaches the script.
    for (const char* server : {"2001:db8::1", "vpn.example", "1.2.3.4; flush ruleset", ""}) {
        // The list holds a valid IPv6 address, a host name, and a valid IPv4 address followed by
        // an nftables command. The last one makes sure that the whole text has to be an address,
        // not just its beginning.
        const std::string s = renderNftRules(block(server), 4242, "NUO-VPN-TUN");
        // The permit is recognised by its comment, so renaming that rule needs a change here too,
        // or this check would pass without testing anything.
        EXPECT_EQ(s.find("NUO KS Allow VPN Server"), std::string::npos) << server;
        EXPECT_EQ(s.find("flush"), std::string::npos) << server;
    }
}

TEST(VpnLinuxProcess, StartsWithArgumentsDirectoryEnvironmentAndUser) {
    const auto dir = std::filesystem::temp_directory_path() / ("nuo-e-proc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);  // the program's user writes here
    nuo::vpn::ProcessStart req;
    req.path = "/bin/sh";
    // After the script, sh takes the next word as $0 and the one after it as $1, so "-format=json"
    // is the argument that gets printed. The output goes to the relative name "out", which lands
    // in dir only if the working directory was applied.
    req.args = {"-c",
                "printf '%s|%s|%s|%s|%s|%s' \"$1\" \"$XRAY_LOCATION_ASSET\" \"$(pwd)\" \"$(id -u)\" \"$(id -G)\" "
                "\"$(grep CapEff /proc/self/status | cut -f2)\" > out",
                "sh", "-format=json"};
    req.workDir = dir.string();
    req.env = {{"XRAY_LOCATION_ASSET", "/opt/assets"}};
    const bool root = geteuid() == 0;
    // Only root may switch to another user. Otherwise req.user stays unset and the child runs
    // under the test's own account.
    if (root) req.user = nuo::vpn::ProgramUser{.uid = 61001, .gid = 61002};
    auto proc = startChild(req);
    ASSERT_TRUE(proc) << proc.error().text();
    (*proc)->wait();
    // As root the group list must be 61002 alone, which shows that root's supplementary groups are
    // gone, and the effective capabilities must be zero. For an ordinary account groups and
    // capabilities vary, so the comparison stops after the user id; its closing bar keeps 1000
    // from matching 10001.
    const std::string who = root ? "61001|61002|0000000000000000" : std::to_string(getuid()) + "|";
    EXPECT_TRUE(slurpFile((dir / "out").string()).starts_with("-format=json|/opt/assets|" + dir.string() + "|" + who))
        << slurpFile((dir / "out").string());
    std::filesystem::remove_all(dir);
}

TEST(VpnLinuxProcess, EveryWaiterReturnsWhenTheProcessIsTerminated) {
    nuo::vpn::ProcessStart req;
    req.path = NUO_E_HELPER;
    req.args = {"sleep"};
    auto proc = startChild(req);
    ASSERT_TRUE(proc) << proc.error().text();
    // The threads use the child through this reference, so proc must outlive them; the joins below
    // see to that.
    ChildProcess& child = **proc;
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    // Nothing makes sure that the threads are already waiting when terminate is called. Both
    // orders must work: a wait that is woken by the end, and one that begins after it.
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
        child.wait();
        ++returned;
    });
    child.terminate();
    // A waiter that is never woken shows up as a hang here, not as a failed expectation.
    for (auto& t : waiters) t.join();
    EXPECT_EQ(returned.load(), 3);
    ASSERT_TRUE(child.status());
    // SIGKILL also proves that the helper was still running when terminate came and had not ended
    // by itself.
    EXPECT_TRUE(WIFSIGNALED(*child.status()) && WTERMSIG(*child.status()) == SIGKILL);
    child.terminate();  // once ended, nothing happens
}

// One line of /proc/<pid>/status, e.g. "SigBlk", without the name.
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon keeps a name from matching a longer one that begins the same way. For
        // "SigBlk:" the search starts at index 7, just past the colon, skips the tab, and the
        // value begins at index 8.
        if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
    // A process that is gone or a field that is missing gives an empty string, so the caller's
    // comparison fails with a readable message.
    return {};
}

TEST(VpnLinuxProcess, StartsAsAFreshProgramThatOutlivesTheThreadThatStartedIt) {
    // A service blocks SIGTERM for its own handling and may ignore others; the thread that asks
    // for the start ends right after.
    std::unique_ptr<ChildProcess> child;
    // The disposition of a signal belongs to the whole process, so the old one is kept and put
    // back. Ignored signals stay ignored across exec, which is why startChild has to reset them
    // for the child.
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
    // The signal mask belongs to the thread and ends with it, so nothing has to be undone. A child
    // inherits the mask through fork and exec unless it is cleared in between.
    std::thread([&] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGINT);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        nuo::vpn::ProcessStart req;
        req.path = NUO_E_HELPER;
        req.args = {"sleep"};
        auto proc = startChild(req);
        // An error is not reported here; child stays null and the assertion after the join catches
        // it.
        if (proc) child = std::move(*proc);
    }).join();
    // Restored before the first assertion that could return early, so that later tests do not run
    // with SIGHUP ignored.
    sigaction(SIGHUP, &before, nullptr);
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    // These fields are hexadecimal bit masks in which signal n is bit n-1. An inherited mask with
    // SIGINT (2) and SIGTERM (15) blocked would read 0000000000004002, and an ignored SIGHUP (1)
    // would make SigIgn end in 1.
    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
    // With this flag set, the program cannot gain rights by executing a set-user-id file, and its
    // own children inherit the flag.
    EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1");
    // Ended with the thread that started it, it would show SIGKILL below.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    child->wait();
    ASSERT_TRUE(child->status());
    // SIGTERM as the cause shows two things: the signal was not blocked in the child, and nothing
    // had killed the child when its starting thread ended.
    EXPECT_TRUE(WIFSIGNALED(*child->status()) && WTERMSIG(*child->status()) == SIGTERM);
}

TEST(VpnLinuxProcess, StartedProgramGetsOnlyTheStandardStreams) {
    // Descriptors a library might leave without close-on-exec.
    const int file = open("/dev/null", O_RDONLY);
    // Like the file and the pipe, this is opened without a close-on-exec flag on purpose, so exec
    // alone would pass it on and startChild has to keep it from the program.
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    nuo::vpn::ProcessStart req;
    req.path = NUO_E_HELPER;
    req.args = {"sleep"};
    auto proc = startChild(req);
    ASSERT_TRUE(proc) << proc.error().text();
    // The loader of the freshly started program opens its libraries for a moment; an inherited
    // descriptor would stay, so the listing is read until it settles.
    const std::set<std::string> standard{"0", "1", "2"};
    // From here on the name hides the function open, so the call that opens /dev/null has to stay
    // above this declaration.
    std::set<std::string> open;
    // Stops as soon as the listing matches. At most 199 pauses of 10 ms make the limit about two
    // seconds, after which the last listing is compared and shows what was left over.
    for (int tries = 0; tries < 200 && open != standard; ++tries) {
        if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open.clear();
        // With an error code, a directory that cannot be opened gives an empty listing in place of
        // an exception, and the next round tries again.
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string((*proc)->pid()) + "/fd", ec))
            open.insert(e.path().filename().string());
    }
    EXPECT_EQ(open, standard);
    (*proc)->terminate();
    // The test's own copies stay open until the listing is done; closing them earlier would not
    // change what the child inherited, but they must not leak into later tests.
    for (int fd : {file, sock, pipeFds[0], pipeFds[1]}) close(fd);
}

TEST(VpnLinuxProcess, PlatformDescriptorsAreCloseOnExec) {
    // As root the nftables commands act: in a network namespace of this test's own, which this
    // thread leaves again at the end, also when an assertion ends the test early (the programs
    // later tests start run in the first one).
    struct BackHome {
        nuo::UniqueFd ns;
        ~BackHome() {
            if (ns.get() >= 0) {
                // setns moves only the calling thread, so this object must be destroyed on the
                // thread that called unshare. It is declared first and therefore destroyed last,
                // after the route watch.
                EXPECT_EQ(setns(ns.get(), CLONE_NEWNET), 0);
            }
        }
    } back;
    if (geteuid() == 0) {
        // Network namespaces belong to threads, hence thread-self. The handle has to be opened
        // before unshare, since afterwards the same path would name the new namespace.
        back.ns.reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(back.ns.get(), 0);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    }
    // Descriptors that the test runner already holds are part of this snapshot, so only what the
    // calls below add can make a difference.
    const std::set<int> before = inheritable();
    nftCleanup();  // makes the nftables context, whose socket lives as long as the process
    (void)interfaceExists("lo");
    auto watch = watchRouteChanges([] {});  // its socket and eventfd live while connected
    // The watch is kept in a variable so that its descriptors are still open when the second
    // snapshot is taken.
    ASSERT_TRUE(watch) << watch.error().text();
    EXPECT_EQ(inheritable(), before);
}

// The kernel's own text: listening on 127.0.0.1, on any address, on a LAN address and with a
// connection (not listening) on port 10855 (0x2A67), and over IPv6 on any address, loopback and
// IPv4-mapped loopback.
TEST(VpnLinuxListeners, TableRowsThatTakeConnectionsToLoopback) {
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:2A67 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1 0 100 0 0 10 0\n"
        "   1: 00000000:2A67 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 102 1 0 100 0 0 10 0\n"
        "   2: 0501A8C0:2A67 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 103 1 0 100 0 0 10 0\n"
        "   3: 0100007F:2A67 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 104 1 0 20 4 30 10 -1\n"
        "   4: 0100007F:2A68 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 105 1 0 100 0 0 10 0\n";
    // The answer holds the inode numbers of the matching sockets. Row 2 is bound to a LAN address,
    // row 3 is not listening, and row 4 has port 0x2A68, which is 10856.
    EXPECT_EQ(loopbackListeners(v4, false, 10855), (std::vector<uint64_t>{101, 102}));
    const std::string v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:2A67 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000 65534        0 201 1 0 100 0 0 10 0\n"
        "   1: 00000000000000000000000001000000:2A67 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 202 1 0 100 0 0 10 0\n"
        "   2: 0000000000000000FFFF00000100007F:2A67 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 203 1 0 100 0 0 10 0\n";
    EXPECT_EQ(loopbackListeners(v6, true, 10855), (std::vector<uint64_t>{201, 203}));
}

// Whose is the listener on a port, against real sockets: the program started as the tunnel
// service starts Xray (as a user of its own), and listeners of another user on 127.0.0.1 and on
// IPv6's any address; also with the rights of the service's sandbox, which sees a started
// program's descriptors only with that program's ids. Asking never connects to the port.
TEST(VpnLinuxListeners, TheStartedProgramsListenerFromAnotherUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (another user, the programs' group)";
    using nuo::vpn::PortListener;
    using nuo::vpn::testing::Squatter;
    // Gives each process a block of 40 ports so that parallel runs rarely meet: process 1234 has
    // remainder 234 and starts at 39360. The highest block ends at 49999, which fits into
    // uint16_t.
    const int first = 30000 + static_cast<int>(getpid() % 500) * 40;
    std::vector<uint16_t> ports;
    for (int p = first; p < first + 40 && ports.size() < 5; ++p) {
        // Asking for a range of one port at a time makes sure that the five ports differ.
        if (auto free = nuo::vpn::findFreePort(p, p)) ports.push_back(static_cast<uint16_t>(*free));
    }
    ASSERT_EQ(ports.size(), 5u);
    const uint16_t freePort = ports[0], takenPort = ports[1], taken6Port = ports[2];
    auto squatter = Squatter::start(takenPort);
    ASSERT_TRUE(squatter) << squatter.error().text();
    auto squatter6 = Squatter::start(taken6Port, Squatter::On::anyIPv6);
    ASSERT_TRUE(squatter6) << squatter6.error().text();

    // The answer, or the error's text.
    auto ask = [&](uint16_t port, pid_t owner) -> std::string {
        auto r = portListener(port, owner);
        // An error becomes an answer of its own, so it fails the expectations below with its text
        // in the message.
        if (!r) return r.error().text();
        return *r == PortListener::owner ? "owner" : *r == PortListener::other ? "other" : "none";
    };
    // The Xray stand-in on `port`; the answers about it.
    auto expectAnswers = [&](uint16_t xrayPort, const std::string& name) {
        SCOPED_TRACE(name);
        nuo::vpn::ProcessStart req;
        req.path = NUO_STANDIN_XRAY;
        req.args = {"-c", "stdin:"};
        req.user = nuo::vpn::ProgramUser{.uid = 61001, .gid = 61002};
        const std::string config =
            R"({"inbounds":[{"protocol":"socks","port":)" + std::to_string(xrayPort) + "}]}";
        // The configuration goes to the program's standard input, which its "stdin:" argument
        // names, so no file readable by the other user is needed.
        auto xray = startChild(req, {.handOver = {}, .input = config});
        ASSERT_TRUE(xray) << xray.error().text();
        const pid_t pid = (*xray)->pid();
        std::string seen = "none";
        // The program needs time before it listens, so only "none" is asked again, for about ten
        // seconds at most. "other" or an error text ends the loop at once and fails the check
        // after it.
        for (int i = 0; i < 500 && seen == "none"; ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = ask(xrayPort, pid);
        }
        EXPECT_EQ(seen, "owner");
        // The remaining questions name the same process, which is still running, so the answers
        // differ only because of the port.
        EXPECT_EQ(ask(freePort, pid), "none");
        EXPECT_EQ(ask(takenPort, pid), "other");
        EXPECT_EQ(ask(taken6Port, pid), "other");
    };
    expectAnswers(ports[3], "with every right");
    // The port that was "other" for the started program is "owner" for the squatter's process id:
    // the answer depends on who is asked about, not on the port alone.
    EXPECT_EQ(ask(takenPort, (*squatter)->pid()), "owner");  // the squatter's listener is its own
    // The second run has a port of its own, so it does not rely on the first one's being free
    // again. Both squatters must still be listening, because each run asks about their ports.
    nuo::test::runInServiceSandbox([&] { expectAnswers(ports[4], "in the service's sandbox"); });
    EXPECT_EQ((*squatter)->finish(), 0);
    EXPECT_EQ((*squatter6)->finish(), 0);
}
