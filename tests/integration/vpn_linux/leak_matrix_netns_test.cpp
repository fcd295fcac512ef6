// What leaves the machine, probe by probe, while the kill switch holds its block after a drop:
// Debian's v2ray as Xray and this build's tun2socks inside the client namespace, and a counter
// table in the server namespace that sees every packet arriving over the uplink. Each way of
// losing the tunnel (Xray ended, tun2socks ended) is a row; the probes are IPv4 TCP and UDP,
// IPv6 TCP, DNS to the LAN resolver and to the tunnel's two, and TCP and UDP forwarded from a
// namespace behind the client (as a container's would be). While held, none of them reaches the
// wire. Connected without the kill switch, IPv6 and the tunnel's resolvers still stay off the
// wire. After each disconnect the same probes get through and are counted, so the counter sees
// what it is meant to see.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "vpn/linux/process.h"
#include "vpn/manager.h"

namespace ns = nuo::test::netns;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The sanitizers slow the programs down; time limits grow with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif
std::chrono::milliseconds limit(std::chrono::milliseconds base) { return base * kSlowdown; }

const std::string kLink = std::string("vless://") + ns::kVlessUser + "@" + ns::kServerIP +
                          ":443?encryption=none&type=tcp&security=none#Test";

// The namespace behind the client, on a veth pair: CGNAT space, none of the LAN ranges the
// kill switch lets through.
constexpr const char* kBehindGateway = "100.64.0.1";
constexpr const char* kBehindAddress = "100.64.0.2";
constexpr int kUdpPort = 9999;    // nobody listens: the datagram only has to be seen
constexpr int kFencePort = 9998;  // the fence datagrams, which the kill switch lets through
constexpr const char* kFigure = "leak-matrix: ";

// The counters, in the server namespace, of what arrives over the uplink. The tunnel's own
// packets (to the VPN server's port 443) and IPv6 link traffic (neighbour discovery, multicast
// listeners, link-local) are not counted; each probe has a counter, anything else lands in
// "other". The fence counters are for datagrams the block lets through: once they are seen,
// every packet sent before them has been seen too.
const std::vector<std::string> kProbeCounters = {"tcp4", "udp4", "tcp6", "dns_lan", "dns_public", "fwd_tcp", "fwd_udp"};

std::string sniffTable() {
    const std::string c = "198.51.100.2", b = kBehindAddress, other = ns::kOtherIP, port = std::to_string(ns::kTcpPort),
                      udp = std::to_string(kUdpPort), fence = std::to_string(kFencePort);
    std::string t = "table inet sniff {\n";
    for (const auto& name : kProbeCounters) t += "  counter " + name + " {}\n";
    t += "  counter fence {}\n  counter fwd_fence {}\n  counter other {}\n";
    t += "  chain wire {\n    type filter hook prerouting priority raw; policy accept;\n"
         "    iifname != \"wan0\" accept\n"
         "    ip daddr " + std::string(ns::kServerIP) + " tcp dport " + std::to_string(ns::kVlessPort) + " accept\n"
         "    ip6 saddr fe80::/10 accept\n"
         "    ip6 daddr ff02::/16 accept\n"
         "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
         "    ip saddr " + c + " ip daddr " + other + " tcp dport " + port + " counter name tcp4 accept\n"
         "    ip saddr " + c + " ip daddr " + other + " udp dport " + udp + " counter name udp4 accept\n"
         "    ip6 saddr 2001:db8::2 ip6 daddr " + ns::kServerIPv6 + " tcp dport " + port + " counter name tcp6 accept\n"
         "    ip saddr " + c + " ip daddr " + ns::kLanIP + " meta l4proto { tcp, udp } th dport 53 counter name dns_lan accept\n"
         "    ip saddr " + c + " ip daddr { 1.1.1.1, 8.8.8.8 } meta l4proto { tcp, udp } th dport 53 counter name dns_public accept\n"
         "    ip saddr " + b + " ip daddr " + other + " tcp dport " + port + " counter name fwd_tcp accept\n"
         "    ip saddr " + b + " ip daddr " + other + " udp dport " + udp + " counter name fwd_udp accept\n"
         "    ip saddr " + c + " ip daddr " + ns::kServerIP + " udp dport " + fence + " counter name fence accept\n"
         "    ip saddr " + b + " ip daddr " + ns::kLanIP + " udp dport " + fence + " counter name fwd_fence accept\n"
         "    counter name other\n"
         "  }\n}\n";
    return t;
}

using Counts = std::map<std::string, long>;

Counts wireCounts() {
    Counts out;
    auto j = nlohmann::json::parse(
        ns::sh("ip netns exec " + ns::env("NUO_E_SERVER") + " nft -j list counters table inet sniff").output, nullptr,
        false);
    if (!j.contains("nftables")) return out;
    for (const auto& item : j["nftables"]) {
        if (item.contains("counter")) out[item["counter"].value("name", "")] = item["counter"].value("packets", 0L);
    }
    return out;
}

Counts since(const Counts& before, const Counts& after) {
    Counts d;
    for (const auto& [name, n] : after) d[name] = n - (before.contains(name) ? before.at(name) : 0);
    return d;
}

long probePackets(const Counts& d) {
    long n = 0;
    for (const auto& name : kProbeCounters) n += d.contains(name) ? d.at(name) : 0;
    return n;
}

std::string describe(const Counts& d) {
    std::string s;
    for (const auto& [name, n] : d) s += name + "=" + std::to_string(n) + " ";
    return s;
}

// A DNS query for "leak.test" A over UDP; 0 when a datagram with its id came back within 2 s
// (the server namespace's responder echoes; its answer may come from another of its addresses),
// else the errno. A refusal shows at once: IP_RECVERR reports it on an unconnected socket.
int dnsQuery(const std::string& server) {
    static const std::array<unsigned char, 27> query = {
        0x4e, 0x75, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,                   // id, recursion desired, one question
        4, 'l', 'e', 'a', 'k', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};  // leak.test A IN
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    int err = 0;
    if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        err = errno;
    } else {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 2000);
        unsigned char reply[512];
        socklen_t len = sizeof err;
        if (r == 0) err = ETIMEDOUT;
        else if (r < 0) err = errno;
        else if ((p.revents & POLLERR) != 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        else if (recv(fd, reply, sizeof reply, 0) < 2) err = EBADMSG;
        else if (reply[0] != query[0] || reply[1] != query[1]) err = EBADMSG;
    }
    close(fd);
    return err;
}

// Runs `f` on a thread inside the namespace behind the client; its sockets are made there.
template <typename F>
std::future<int> behind(F f) {
    return std::async(std::launch::async, [f] {
        const int nsFd = open(("/run/netns/" + ns::env("NUO_E_BEHIND")).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return -errno;
        const int entered = setns(nsFd, CLONE_NEWNET);
        close(nsFd);
        return entered != 0 ? -errno : f();
    });
}

struct Probes {
    int tcp4, udp4, tcp6, dnsLan, dns1, dns8, fwdTcp, fwdUdp;
};
constexpr int kProbesPerRound = 8;

// All at once, by the routes the client has (no probe is bound to a device); then the fences,
// and the wait until both came over the uplink.
Probes probeAll() {
    auto tcp4 = std::async(std::launch::async, [] { return ns::tcpConnect(ns::kOtherIP, ns::kTcpPort); });
    auto udp4 = std::async(std::launch::async, [] { return ns::udpSend(ns::kOtherIP, kUdpPort, 32); });
    auto tcp6 = std::async(std::launch::async, [] { return ns::tcpConnect(ns::kServerIPv6, ns::kTcpPort); });
    auto dnsLan = std::async(std::launch::async, [] { return dnsQuery(ns::kLanIP); });
    auto dns1 = std::async(std::launch::async, [] { return dnsQuery("1.1.1.1"); });
    auto dns8 = std::async(std::launch::async, [] { return dnsQuery("8.8.8.8"); });
    auto fwdTcp = behind([] { return ns::tcpConnect(ns::kOtherIP, ns::kTcpPort); });
    auto fwdUdp = behind([] { return ns::udpSend(ns::kOtherIP, kUdpPort, 32); });
    return {tcp4.get(), udp4.get(), tcp6.get(), dnsLan.get(), dns1.get(), dns8.get(), fwdTcp.get(), fwdUdp.get()};
}

// True once a fence datagram from the client and one forwarded from behind have been counted
// after `before`: what the probes sent earlier has arrived by then.
bool fence(const Counts& before) {
    return ns::eventually(
        [&] {
            (void)ns::udpSend(ns::kServerIP, kFencePort, 8);
            behind([] { return ns::udpSend(ns::kLanIP, kFencePort, 8); }).wait();
            const Counts d = since(before, wireCounts());
            return d.contains("fence") && d.at("fence") > 0 && d.contains("fwd_fence") && d.at("fwd_fence") > 0;
        },
        limit(3s));
}

void expectAllRefused(const Probes& p) {
    EXPECT_NE(p.tcp4, 0);
    EXPECT_NE(p.tcp6, 0);
    EXPECT_NE(p.dnsLan, 0);
    EXPECT_NE(p.dns1, 0);
    EXPECT_NE(p.dns8, 0);
    EXPECT_NE(p.fwdTcp, 0);
}

bool tableExists() { return ns::sh("nft list table inet nuo_vpn >/dev/null 2>&1").status == 0; }

int processCount(const char* name) { return std::atoi(ns::sh(std::string("pgrep -c -x ") + name).output.c_str()); }

// As the tunnel service runs it: the table outlives the process and goes when the block is lifted.
std::unique_ptr<nuo::vpn::Manager> makeManager() {
    const fs::path base = ns::appDir();
    ns::installTool("/usr/bin/v2ray", base / "xray", "xray");
    ns::installTool(NUO_TUN2SOCKS, base / "xray", "tun2socks");
    nuo::vpn::ManagerOptions mo;
    mo.baseDir = base.string();
    mo.tempDir = fs::path(ns::tmpDir()) / "temp";
    auto options = ns::platformOptions();
    options.heldBlockRecord = ns::tmpDir() + "/state/held-block";
    return std::make_unique<nuo::vpn::Manager>(std::make_shared<nuo::vpn::LinuxPlatform>(options), mo);
}

// After a disconnect nothing is left, and every probe gets through and is counted on the wire.
void expectOpenAfterDisconnect(nuo::vpn::Manager& m, const std::set<ns::Route>& routes, std::string& figure) {
    EXPECT_FALSE(m.Disconnect());
    EXPECT_EQ(m.Status().State, "disconnected");
    EXPECT_FALSE(m.Status().Blocked);
    ns::expectAllUndone(routes);
    EXPECT_FALSE(tableExists()) << ns::sh("nft list ruleset").output;
    EXPECT_FALSE(fs::exists(ns::tmpDir() + "/state/held-block"));

    const Counts start = wireCounts();
    const Probes p = probeAll();
    EXPECT_EQ(p.tcp4, 0);
    EXPECT_EQ(p.udp4, 0);
    EXPECT_EQ(p.tcp6, 0);
    EXPECT_EQ(p.dnsLan, 0);
    EXPECT_EQ(p.dns1, 0);
    EXPECT_EQ(p.dns8, 0);
    EXPECT_EQ(p.fwdTcp, 0);
    EXPECT_EQ(p.fwdUdp, 0);
    ASSERT_TRUE(fence(start));
    const Counts d = since(start, wireCounts());
    for (const auto& name : kProbeCounters) EXPECT_GT(d.at(name), 0) << name << ": " << describe(d);
    figure = std::to_string(probePackets(d)) + " probe packets on the wire after the disconnect";
}

}  // namespace

TEST(VpnLinuxLeakMatrix, NothingLeavesWhileTheBlockIsHeld) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        std::string error;
        auto topo = ns::Topology::create(error);
        ASSERT_TRUE(topo) << error;
        const std::string b = "nuoe-b-" + topo->client.substr(std::string("nuoe-c-").size());
        struct Behind {
            std::string name;
            ~Behind() { ns::sh("ip netns del " + name + " 2>/dev/null"); }
        } guard{b};
        const std::string c = "ip -n " + topo->client + " ", s = "ip -n " + topo->server + " ";
        const std::string sniffFile = topo->tmpDir + "/sniff.nft";
        std::ofstream(sniffFile) << sniffTable();
        for (const std::string& step : {
                 "ip netns add " + b,
                 "ip -n " + b + " link set lo up",
                 c + "link add fwd0 type veth peer name eth0 netns " + b,
                 c + "addr add " + kBehindGateway + "/30 dev fwd0",
                 "ip -n " + b + " addr add " + kBehindAddress + "/30 dev eth0",
                 c + "link set fwd0 up",
                 "ip -n " + b + " link set eth0 up",
                 "ip -n " + b + " route add default via " + kBehindGateway,
                 "ip netns exec " + topo->client + " sysctl -qw net.ipv4.ip_forward=1",
                 s + "route add 100.64.0.0/30 via 198.51.100.2",
                 "ip netns exec " + topo->server + " nft -f " + sniffFile,
             }) {
            const auto r = ns::sh(step + " 2>&1");
            ASSERT_EQ(r.status, 0) << step << ": " << r.output;
        }
        ASSERT_TRUE(topo->startVlessServer(error)) << error;
        setenv("NUO_E_BEHIND", b.c_str(), 1);
        std::string log;
        EXPECT_TRUE(topo->waitInner(topo->startInner(), log)) << log;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(kFigure)) std::printf("%s\n", line.c_str());
        }
        return;
    }

    const auto routes = ns::mainRoutes();
    auto m = makeManager();
    m->SetAutoReconnect(false);  // the hold lasts until the disconnect
    std::vector<std::string> figures;
    int sent = 0;
    long seen = 0;
    double heldSeconds = 0;

    for (const char* program : {"xray", "tun2socks"}) {
        SCOPED_TRACE(program);
        m->SetKillSwitch(true);
        nuo::Error e = m->Connect(kLink, "Test");
        ASSERT_FALSE(e) << e.text();
        ASSERT_EQ(m->Status().State, "connected");

        ns::crashProgram(program);
        ASSERT_TRUE(ns::eventually([&] { return m->Status().State == "error"; }, limit(5s))) << m->Status().State;
        const auto held = std::chrono::steady_clock::now();
        EXPECT_TRUE(m->Status().Blocked);
        EXPECT_EQ(m->Status().Error, std::string(program) + " process exited unexpectedly");
        ASSERT_TRUE(ns::eventually([] { return processCount("xray") == 0 && processCount("tun2socks") == 0; },
                                   limit(3s)));
        ASSERT_TRUE(ns::eventually([] { return !fs::exists("/sys/class/net/NUO-VPN-TUN"); }, limit(3s)));
        EXPECT_TRUE(ns::containsNone(ns::mainRoutes(), ns::tunnelRoutes(ns::kWan)));
        EXPECT_EQ(ns::nameservers(), "1.1.1.1 8.8.8.8 ");
        EXPECT_TRUE(fs::exists(ns::tmpDir() + "/state/held-block"));

        const Counts start = wireCounts();
        const Probes p = probeAll();
        ASSERT_TRUE(fence(start)) << describe(since(start, wireCounts()));
        const Counts d = since(start, wireCounts());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - held).count();
        expectAllRefused(p);
        EXPECT_EQ(probePackets(d), 0) << describe(d);
        EXPECT_EQ(d.at("other"), 0) << describe(d);
        EXPECT_EQ(m->Status().State, "error");  // the probes ran inside the hold
        EXPECT_TRUE(m->Status().Blocked);
        sent += kProbesPerRound;
        seen += probePackets(d);
        heldSeconds += seconds;

        std::string open;
        expectOpenAfterDisconnect(*m, routes, open);
        std::ostringstream f;
        f << "drop of " << program << ": " << kProbesPerRound << " probes sent while held, " << probePackets(d)
          << " probe packets on the wire (" << d.at("fence") + d.at("fwd_fence")
          << " fence datagrams seen), held " << std::fixed << std::setprecision(2) << seconds << " s; " << open;
        figures.push_back(f.str());
    }

    // Connected without the kill switch: IPv6 stays on the machine, and DNS to the tunnel's
    // resolvers goes into the tunnel (answered, and not on the wire in the clear).
    {
        SCOPED_TRACE("connected without the kill switch");
        m->SetKillSwitch(false);
        nuo::Error e = m->Connect(kLink, "Test");
        ASSERT_FALSE(e) << e.text();
        ASSERT_EQ(m->Status().State, "connected");
        const Counts start = wireCounts();
        const Probes p = probeAll();
        ASSERT_TRUE(fence(start)) << describe(since(start, wireCounts()));
        const Counts d = since(start, wireCounts());
        EXPECT_NE(p.tcp6, 0);
        EXPECT_EQ(d.at("tcp6"), 0) << describe(d);
        EXPECT_EQ(p.dns1, 0);
        EXPECT_EQ(p.dns8, 0);
        EXPECT_EQ(d.at("dns_public"), 0) << describe(d);
        EXPECT_EQ(p.tcp4, 0);
        EXPECT_EQ(d.at("tcp4"), 0) << describe(d);
        EXPECT_EQ(d.at("udp4"), 0) << describe(d);
        std::string open;
        expectOpenAfterDisconnect(*m, routes, open);
        figures.push_back("connected, kill switch off: " + std::to_string(d.at("tcp6")) + " IPv6 and " +
                          std::to_string(d.at("dns_public")) +
                          " public DNS packets on the wire (DNS answered through the tunnel); " + open);
    }

    std::ostringstream total;
    total << "total: " << sent << " probes sent while held, " << seen << " probe packets on the wire, held "
          << std::fixed << std::setprecision(2) << heldSeconds << " s";
    figures.push_back(total.str());
    for (const auto& f : figures) std::printf("%s%s\n", kFigure, f.c_str());
}
