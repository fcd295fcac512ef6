#include "app/leak_test.h"

#include <algorithm>
#include <future>
#include <sstream>

#include "app/net_probe.h"
#include "app/netcheck.h"
#include "platform/http.h"
#include "vpn/netaddr.h"
#include "vpn/status.h"

namespace nuo::app {

namespace {

void addOnce(std::vector<std::string>& list, std::string value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// The tunnel's gateway end is where the routes send everything the tunnel carries.
bool viaTunnel(std::string_view source) { return source == vpn::kTunAddress; }

bool isLoopbackSource(std::string_view source) { return source.starts_with("127.") || source == "::1"; }

bool isIPv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// The real probes for every member the caller left empty.
LeakTestSetup withRealProbes(LeakTestSetup s) {
    if (!s.exitAddress) {
        auto timeout = s.httpTimeout;
        s.exitAddress = [timeout](const std::string& url) {
            auto http = platform::newHttpClient(platform::systemDefaultHttpOptions(timeout));
            return checkIP(*http, std::span<const std::string>(&url, 1));
        };
    }
    if (!s.resolverEcho) {
        s.resolverEcho = [name = s.resolverEchoName, limits = s.dnsLimits](const std::string& server) {
            std::vector<std::string> out;
            if (auto txt = platform::newUdpDnsResolver(server, 53, limits)->lookupTXT(name)) {
                for (const auto& record : *txt) addOnce(out, std::string(trimSpace(record)));
            }
            return out;
        };
    }
    if (!s.systemResolvers) s.systemResolvers = [] { return systemResolverAddresses(); };
    if (!s.routeSource) s.routeSource = [](const std::string& address) { return routeSourceAddress(address, 53); };
    if (!s.tcpConnects) s.tcpConnects = [](const std::string& h, std::uint16_t p, auto t) { return tcpConnects(h, p, t); };
    if (!s.hasGlobalIPv6Route) s.hasGlobalIPv6Route = [] { return hasGlobalIPv6Route(); };
    return s;
}

}  // namespace

Json toJson(const LeakReport& r) {
    Json resolvers = Json::array();
    for (const auto& s : r.SystemResolvers) {
        Json one = Json::object();
        one["address"] = s.Address;
        one["path"] = s.Path;
        resolvers.push_back(std::move(one));
    }
    Json j = Json::object();
    j["verdict"] = r.Verdict;
    j["connected"] = r.Connected;
    j["exitAddresses"] = r.ExitAddresses;
    j["exitAgree"] = r.ExitAgree;
    j["resolversSeen"] = r.ResolversSeen;
    j["systemResolvers"] = std::move(resolvers);
    j["dnsLeak"] = r.DnsLeak;
    j["ipv6"] = r.IPv6;
    j["killSwitch"] = r.KillSwitch;
    j["killSwitchBlocking"] = r.KillSwitchBlocking;
    return j;
}

std::string_view leakVerdict(const LeakReport& f) {
    // Without a tunnel nothing is protected, whatever the checks found; a held block lets nothing out.
    if (!f.Connected) return f.KillSwitchBlocking ? kVerdictBlocked : kVerdictNotConnected;
    if (f.DnsLeak && f.IPv6Open) return kVerdictDnsAndIPv6Leak;
    if (f.DnsLeak) return kVerdictDnsLeak;
    if (f.IPv6Open) return kVerdictIPv6Open;
    if (f.ExitAddresses.empty()) return kVerdictNoExitAddress;
    return kVerdictClean;
}

bool blocksIPv6(const vpn::VPNStatus& status) {
    return status.Blocked || status.State == vpn::kStateConnecting || status.State == vpn::kStateConnected ||
           status.State == vpn::kStateReconnecting;
}

std::string_view ipv6Finding(bool blockedByUs, bool probeGotOut, bool globalRoute) {
    if (probeGotOut) return kIPv6Open;
    if (blockedByUs) return kIPv6Blocked;
    return globalRoute ? kIPv6Open : kIPv6None;
}

bool dnsLeaks(const std::vector<SystemResolver>& resolvers, bool ipv6Open) {
    return std::any_of(resolvers.begin(), resolvers.end(), [&](const SystemResolver& r) {
        return r.Path == kPathOutside && (ipv6Open || !isIPv6(r.Address));
    });
}

std::string_view resolverPath(std::string_view source) {
    if (source.empty()) return kPathUnreachable;
    if (viaTunnel(source)) return kPathTunnel;
    // A forwarder on this machine (systemd-resolved's 127.0.0.53, dnsmasq) asks its own upstream
    // servers, and those queries take the routes like any other traffic: the tunnel's, and with
    // systemd-resolved the adapter's servers for every name. Its own address says nothing of
    // that, so it is not held to be a leak; the report shows it as local.
    if (isLoopbackSource(source)) return kPathLocal;
    return kPathOutside;
}

std::vector<std::string> parseResolvConf(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        // Comments start with '#' or ';'; the first word of a line is its keyword.
        if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
        if (address.starts_with('#') || address.starts_with(';')) continue;
        addOnce(out, address);
    }
    return out;
}

std::vector<std::string> resolversOfAdapters(const std::vector<AdapterDns>& adapters) {
    std::vector<std::string> out;
    for (const auto& a : adapters) {
        if (!a.up) continue;
        for (const auto& server : a.servers) {
            // fec0:0:0:ffff::1 to ::3: what Windows shows when no IPv6 server was configured.
            if (server.starts_with("fec0:0:0:ffff::")) continue;
            addOnce(out, server);
        }
    }
    return out;
}

LeakReport runLeakTest(const LeakTestSetup& given, const vpn::VPNStatus& status, bool killSwitch) {
    const LeakTestSetup s = withRealProbes(given);
    LeakReport r;
    r.Connected = status.State == vpn::kStateConnected;
    r.KillSwitch = killSwitch;
    // A tunnel that holds the block after a drop says so in its status; while connected the
    // stored choice is in force.
    r.KillSwitchBlocking = (r.Connected && killSwitch) || status.Blocked;

    // Every check on its own thread; each one is bounded by its own limit.
    std::vector<std::future<std::string>> exits;
    for (const auto& url : s.echoServices) exits.push_back(std::async(std::launch::async, s.exitAddress, url));
    auto viaPublic = std::async(std::launch::async, s.resolverEcho, std::string("8.8.8.8"));
    auto ipv6 = std::async(std::launch::async, s.tcpConnects, s.ipv6Host, s.ipv6Port, s.ipv6Timeout);
    std::vector<std::string> systemList = s.systemResolvers();
    // The system asks its first resolver first: the same question goes there.
    std::future<std::vector<std::string>> viaSystem;
    if (!systemList.empty()) viaSystem = std::async(std::launch::async, s.resolverEcho, systemList.front());
    for (const auto& address : systemList) {
        r.SystemResolvers.push_back({address, std::string(resolverPath(s.routeSource(address)))});
    }

    for (auto& f : exits) addOnce(r.ExitAddresses, f.get());
    r.ExitAgree = r.ExitAddresses.size() == 1;
    for (auto& seen : viaPublic.get()) addOnce(r.ResolversSeen, std::move(seen));
    if (viaSystem.valid()) {
        for (auto& seen : viaSystem.get()) addOnce(r.ResolversSeen, std::move(seen));
    }
    const bool probeGotOut = !s.ipv6Host.empty() && ipv6.get();
    r.IPv6 = ipv6Finding(blocksIPv6(status), probeGotOut, s.hasGlobalIPv6Route());
    r.IPv6Open = r.IPv6 == kIPv6Open;
    r.DnsLeak = dnsLeaks(r.SystemResolvers, r.IPv6Open);
    r.Verdict = leakVerdict(r);
    return r;
}

}  // namespace nuo::app
