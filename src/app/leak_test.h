#pragma once
// The leak test the page runs on request: the exit address as three echo services see it, the
// resolvers that answer for this machine and which way its own resolvers are reached, whether
// IPv6 is blocked by us, gets out or is absent, and the kill switch's state, summed up in one
// verdict. Reads only; never fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_convert.h"
#include "platform/dns.h"
#include "vpn/types.h"

namespace nuo::app {

// Which way the queries to one of the system's resolvers go.
inline constexpr std::string_view kPathTunnel = "tunnel";        // into the adapter
inline constexpr std::string_view kPathOutside = "outside";      // around the tunnel
inline constexpr std::string_view kPathLocal = "local";          // a forwarder on this machine
inline constexpr std::string_view kPathUnreachable = "unreachable";  // no route at all

struct SystemResolver {
    std::string Address;
    std::string Path;  // one of the kPath texts
};

// Verdicts, most serious first.
inline constexpr std::string_view kVerdictNotConnected = "notConnected";
inline constexpr std::string_view kVerdictBlocked = "blocked";  // not connected, kill switch holds
inline constexpr std::string_view kVerdictDnsAndIPv6Leak = "dnsAndIPv6Leak";
inline constexpr std::string_view kVerdictDnsLeak = "dnsLeak";
inline constexpr std::string_view kVerdictIPv6Open = "ipv6Open";
inline constexpr std::string_view kVerdictNoExitAddress = "noExitAddress";
inline constexpr std::string_view kVerdictClean = "clean";

// What the report says of IPv6.
inline constexpr std::string_view kIPv6Blocked = "blocked";  // our block is in place and nothing got out
inline constexpr std::string_view kIPv6Open = "open";        // it gets out, or could: a route to the internet
inline constexpr std::string_view kIPv6None = "none";        // no block of ours, and no way out

struct LeakReport {
    std::string Verdict;
    bool Connected = false;
    std::vector<std::string> ExitAddresses;  // distinct, in the order of the services
    bool ExitAgree = false;                  // at least one answer, and all answers the same
    std::vector<std::string> ResolversSeen;  // by the resolver echo: via 8.8.8.8, then the system's way
    std::vector<SystemResolver> SystemResolvers;
    bool DnsLeak = false;
    std::string IPv6{kIPv6None};  // one of the kIPv6 texts
    bool IPv6Open = false;         // IPv6 is kIPv6Open
    bool KillSwitch = false;          // the stored choice
    bool KillSwitchBlocking = false;  // its blocking rules are in force
};
Json toJson(const LeakReport& r);

// The verdict from the findings (everything of the report but the verdict).
std::string_view leakVerdict(const LeakReport& findings);
// Our firewall keeps IPv6 to the machine and its links while a tunnel is being made, runs or is
// awaited after a drop, and while a block is held.
bool blocksIPv6(const vpn::VPNStatus& status);
// A probe that got out is the truth even with our block in place; without the block a route to the
// internet is enough.
std::string_view ipv6Finding(bool blockedByUs, bool probeGotOut, bool globalRoute);
// Queries leave outside the tunnel: a resolver reached outside it, over IPv6 only while IPv6 gets out.
bool dnsLeaks(const std::vector<SystemResolver>& resolvers, bool ipv6Open);
// The path of a resolver from the source address the routing picks for it ("" when none).
std::string_view resolverPath(std::string_view sourceAddress);

// The nameserver addresses of a resolv.conf text, in order, without repeats.
std::vector<std::string> parseResolvConf(std::string_view text);
// What Windows reports of one adapter.
struct AdapterDns {
    bool up = false;
    std::vector<std::string> servers;  // as text, possibly with a zone ("fe80::1%12")
};
// The DNS servers of the adapters that are up, in order, without repeats and without the
// site-local placeholders Windows lists on adapters that have no IPv6 servers.
std::vector<std::string> resolversOfAdapters(const std::vector<AdapterDns>& adapters);

struct LeakTestSetup {
    std::vector<std::string> echoServices;  // address-echo services, all asked
    std::string resolverEchoName;           // TXT holds the address of the asking resolver
    std::string ipv6Host;                   // an IPv6 address that accepts TCP on ipv6Port
    std::uint16_t ipv6Port = 443;
    std::chrono::milliseconds httpTimeout{5000};
    std::chrono::milliseconds ipv6Timeout{3000};
    platform::DnsLimits dnsLimits;

    // The probes; an empty one is the real one.
    std::function<std::string(const std::string& url)> exitAddress;  // "" when none
    std::function<std::vector<std::string>(const std::string& server)> resolverEcho;
    std::function<std::vector<std::string>()> systemResolvers;
    std::function<std::string(const std::string& address)> routeSource;  // "" when no route
    std::function<bool(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)> tcpConnects;
    std::function<bool()> hasGlobalIPv6Route;
};

// Runs the independent checks at once; takes about as long as the slowest one, which its own
// limit bounds (5 s by default). `status` and `killSwitch` are the tunnel's and the store's now.
LeakReport runLeakTest(const LeakTestSetup& setup, const vpn::VPNStatus& status, bool killSwitch);

}  // namespace nuo::app
