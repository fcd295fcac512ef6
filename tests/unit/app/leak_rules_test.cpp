// The leak test's rules: verdicts, resolver paths, the resolver lists of both systems, and how the
// report gathers the probes' answers.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/leak_test.h"
#include "common/json_writer.h"

namespace nuo::app {
namespace {

// The rows fix the order of the rules. The connection comes first: without one the verdict is
// blocked if the kill switch holds, and not connected otherwise, even when leaks were found. With
// a connection, leaks come before a missing exit address, and clean is left for when none of these
// applies.
TEST(LeakVerdict, Table) {
    struct Case {
        const char* name;
        bool connected, blocking, dnsLeak, ipv6Open, exitKnown;
        std::string_view want;
    } cases[] = {
        {"all well", true, false, false, false, true, kVerdictClean},
        {"all well with the kill switch", true, true, false, false, true, kVerdictClean},
        {"DNS outside", true, false, true, false, true, kVerdictDnsLeak},
        {"IPv6 open", true, false, false, true, true, kVerdictIPv6Open},
        {"both", true, false, true, true, true, kVerdictDnsAndIPv6Leak},
        {"a leak outweighs an unknown exit", true, false, true, false, false, kVerdictDnsLeak},
        {"no echo service answered", true, false, false, false, false, kVerdictNoExitAddress},
        {"not connected", false, false, false, false, true, kVerdictNotConnected},
        {"not connected, leaks found all the same", false, false, true, true, true, kVerdictNotConnected},
        {"not connected, the kill switch holds the block", false, true, false, false, false, kVerdictBlocked},
    };
    for (const auto& c : cases) {
        LeakReport f;
        f.Connected = c.connected;
        f.KillSwitchBlocking = c.blocking;
        f.DnsLeak = c.dnsLeak;
        f.IPv6Open = c.ipv6Open;
        // An exit counts as known when the list has an entry, so an unknown one is expressed by
        // leaving the list empty.
        if (c.exitKnown) f.ExitAddresses = {"203.0.113.20"};
        EXPECT_EQ(leakVerdict(f), c.want) << c.name;
    }
}

TEST(LeakVerdict, ResolverPathsAndDnsLeak) {
    EXPECT_EQ(resolverPath("10.0.85.2"), kPathTunnel);
    EXPECT_EQ(resolverPath("198.51.100.2"), kPathOutside);
    EXPECT_EQ(resolverPath("2001:db8::2"), kPathOutside);
    EXPECT_EQ(resolverPath("127.0.0.1"), kPathLocal);
    EXPECT_EQ(resolverPath("::1"), kPathLocal);
    EXPECT_EQ(resolverPath(""), kPathUnreachable);

    // Only the path "outside" can make a leak. An IPv6 resolver on that path counts only while
    // IPv6 is open, because queries to it cannot leave otherwise; an IPv4 one counts either way.
    // Local and unreachable resolvers do not count.
    struct Case {
        const char* name;
        std::vector<SystemResolver> resolvers;
        bool ipv6Open, want;
    } cases[] = {
        {"none", {}, true, false},
        {"all through the tunnel", {{"1.1.1.1", "tunnel"}, {"8.8.8.8", "tunnel"}}, true, false},
        {"one IPv4 outside", {{"1.1.1.1", "tunnel"}, {"192.168.1.1", "outside"}}, false, true},
        {"IPv6 outside while IPv6 is blocked", {{"2001:db8::53", "outside"}}, false, false},
        {"IPv6 outside while IPv6 is open", {{"2001:db8::53", "outside"}}, true, true},
        {"local forwarder and unreachable", {{"127.0.0.53", "local"}, {"10.9.9.9", "unreachable"}}, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(dnsLeaks(c.resolvers, c.ipv6Open), c.want) << c.name;
}

// For resolv.conf, addresses keep the order of their first appearance and a repeat is dropped.
// Indentation, a tab as separator and a trailing comment are accepted, a zone such as %eth0 is
// kept, and a nameserver line without an address adds nothing.
TEST(LeakResolverLists, ResolvConfAndAdapters) {
    EXPECT_EQ(parseResolvConf("# made by hand\nnameserver 127.0.0.53\n; old\n;nameserver 9.9.9.9\n"
                              "  nameserver\t192.168.1.1  # router\nsearch lan\nnameserver 127.0.0.53\n"
                              "nameserver fe80::1%eth0\nnameserver\noptions edns0\n"),
              (std::vector<std::string>{"127.0.0.53", "192.168.1.1", "fe80::1%eth0"}));
    EXPECT_TRUE(parseResolvConf("").empty());

    std::vector<AdapterDns> adapters = {
        {false, {"10.1.1.1"}},
        {true, {"192.168.1.1", "fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fe80::1%12"}},
        {true, {"1.1.1.1", "8.8.8.8", "192.168.1.1"}},
    };
    EXPECT_EQ(resolversOfAdapters(adapters),
              (std::vector<std::string>{"192.168.1.1", "fe80::1%12", "1.1.1.1", "8.8.8.8"}));
}

// A read-only lookup: the probes run on several threads at once.
template <class Map>
typename Map::mapped_type lookup(const Map& m, const std::string& key) {
    // Uses find because operator[] would insert a missing key and so change the map while other
    // threads read it. A missing key gives an empty value, which stands for a probe that got no
    // answer.
    auto it = m.find(key);
    return it == m.end() ? typename Map::mapped_type{} : it->second;
}

// Probes that answer from tables.
struct FakeWorld {
    std::map<std::string, std::string> exits;        // url -> address
    std::map<std::string, std::vector<std::string>> echo;  // server -> TXT
    std::vector<std::string> system;
    std::map<std::string, std::string> sources;      // resolver -> source address
    bool ipv6 = false;
    bool globalRoute = false;
    // Atomic because the probe that counts here may run on another thread than the test.
    std::atomic<int> ipv6Asked{0};

    // The functions capture this and read the tables when they are called, so the FakeWorld must
    // outlive the run and its fields must not be changed during it.
    LeakTestSetup setup() {
        LeakTestSetup s;
        s.echoServices = {"http://a/ip", "http://b/ip", "http://c/ip"};
        s.ipv6Host = "2001:db8::1";
        s.exitAddress = [this](const std::string& url) { return lookup(exits, url); };
        s.resolverEcho = [this](const std::string& server) { return lookup(echo, server); };
        s.systemResolvers = [this] { return system; };
        s.routeSource = [this](const std::string& address) { return lookup(sources, address); };
        // Ignores host, port and timeout: each attempt gets the answer in ipv6, and the counter
        // shows how many were made.
        s.tcpConnects = [this](const std::string&, std::uint16_t, std::chrono::milliseconds) {
            ++ipv6Asked;
            return ipv6;
        };
        s.hasGlobalIPv6Route = [this] { return globalRoute; };
        return s;
    }
};

vpn::VPNStatus connected() {
    vpn::VPNStatus s;
    s.State = "connected";
    return s;
}

TEST(LeakTestRun, GathersTheProbesIntoOneReport) {
    FakeWorld w;
    w.exits = {{"http://a/ip", "203.0.113.20"}, {"http://b/ip", ""}, {"http://c/ip", "203.0.113.20"}};
    w.echo = {{"8.8.8.8", {"203.0.113.53"}}, {"192.168.1.1", {"198.51.100.2", "203.0.113.53"}}};
    w.system = {"192.168.1.1", "127.0.0.53", "1.1.1.1"};
    w.sources = {{"192.168.1.1", "198.51.100.2"}, {"127.0.0.53", "127.0.0.1"}, {"1.1.1.1", "10.0.85.2"}};
    LeakReport r = runLeakTest(w.setup(), connected(), true);
    EXPECT_EQ(json::marshal(toJson(r)),
              R"({"verdict":"dnsLeak","connected":true,"exitAddresses":["203.0.113.20"],"exitAgree":true,)"
              R"("resolversSeen":["203.0.113.53","198.51.100.2"],"systemResolvers":[)"
              R"({"address":"192.168.1.1","path":"outside"},{"address":"127.0.0.53","path":"local"},)"
              R"({"address":"1.1.1.1","path":"tunnel"}],"dnsLeak":true,"ipv6":"blocked","killSwitch":true,)"
              R"("killSwitchBlocking":true})");
    // One connection attempt is enough for the IPv6 answer; a second would fail here.
    EXPECT_EQ(w.ipv6Asked, 1);
}

// Services a and c name the same address and b another, so two exits are listed in the order of
// the services and ExitAgree is false. That alone does not set the verdict: the probe that got out
// over IPv6 does.
TEST(LeakTestRun, DisagreeingServicesAndNothingAnswering) {
    FakeWorld w;
    w.exits = {{"http://a/ip", "203.0.113.20"}, {"http://b/ip", "198.51.100.2"}, {"http://c/ip", "203.0.113.20"}};
    w.ipv6 = true;
    LeakReport r = runLeakTest(w.setup(), connected(), false);
    EXPECT_EQ(r.ExitAddresses, (std::vector<std::string>{"203.0.113.20", "198.51.100.2"}));
    EXPECT_FALSE(r.ExitAgree);
    EXPECT_TRUE(r.SystemResolvers.empty());
    EXPECT_TRUE(r.ResolversSeen.empty());
    EXPECT_EQ(r.Verdict, kVerdictIPv6Open);
    EXPECT_FALSE(r.KillSwitchBlocking);

    // With empty tables no probe gets an answer. ExitAgree must then be false, although no two
    // services contradict each other.
    FakeWorld silent;
    vpn::VPNStatus down;
    down.State = "disconnected";
    r = runLeakTest(silent.setup(), down, true);
    EXPECT_TRUE(r.ExitAddresses.empty());
    EXPECT_FALSE(r.ExitAgree);
    EXPECT_FALSE(r.KillSwitchBlocking);  // nothing is held without a tunnel
    EXPECT_EQ(r.Verdict, kVerdictNotConnected);

    // After a drop the tunnel says that the kill switch still holds its block.
    vpn::VPNStatus held;
    // The state is not "connected", so the blocked verdict rests on the status's Blocked flag; the
    // run before it had the same kill switch argument without that flag and reported no block.
    held.State = "reconnecting";
    held.Blocked = true;
    r = runLeakTest(silent.setup(), held, true);
    EXPECT_TRUE(r.KillSwitchBlocking);
    EXPECT_EQ(r.Verdict, kVerdictBlocked);
}

// Blocked means blocked by us; a probe that gets out is the truth even then.
TEST(LeakTestRun, IPv6BlockedByUsOpenOrNone) {
    // The cases follow one order. A probe that got out means open, whatever the state. Otherwise a
    // held block, or a state of connected, connecting or reconnecting, means blocked. What remains
    // is decided by the route: open if there is a global one, even though the probe failed, and
    // none if there is not.
    struct Case {
        const char* name;
        std::string_view state;
        bool held, probeOut, route;
        std::string_view want;
    } cases[] = {
        {"connected: our block", "connected", false, false, true, kIPv6Blocked},
        {"connecting: our block", "connecting", false, false, true, kIPv6Blocked},
        {"reconnecting: our block", "reconnecting", false, false, false, kIPv6Blocked},
        {"failed with the block held", "error", true, false, true, kIPv6Blocked},
        {"connected, yet a probe got out", "connected", false, true, true, kIPv6Open},
        {"held block, yet a probe got out", "disconnected", true, true, false, kIPv6Open},
        {"no tunnel, a probe got out", "disconnected", false, true, false, kIPv6Open},
        {"no tunnel, the probe host down, a route out", "disconnected", false, false, true, kIPv6Open},
        {"failed without a block, a route out", "error", false, false, true, kIPv6Open},
        {"taken down: no block, no IPv6", "disconnecting", false, false, false, kIPv6None},
        {"no tunnel, no IPv6", "disconnected", false, false, false, kIPv6None},
    };
    for (const auto& c : cases) {
        FakeWorld w;
        w.ipv6 = c.probeOut;
        w.globalRoute = c.route;
        vpn::VPNStatus status;
        status.State = c.state;
        status.Blocked = c.held;
        LeakReport r = runLeakTest(w.setup(), status, false);
        EXPECT_EQ(toJson(r)["ipv6"], c.want) << c.name;
        // The boolean is true for open only, so blocked and none look alike in it and can be told
        // apart only by the text.
        EXPECT_EQ(r.IPv6Open, c.want == kIPv6Open) << c.name;
    }
}

}  // namespace
}  // namespace nuo::app
