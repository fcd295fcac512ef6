#pragma once
// The operating-system side of the tunnel manager. One implementation per OS (src/vpn/linux,
// src/vpn/windows); tests hand the Manager a fake. Every method may be called from any thread,
// also concurrently with others; none of them may call back into the Manager.
// Best-effort operations return nothing and drop their own failures.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "vpn/firewall.h"
#include "vpn/types.h"

namespace nuo::vpn {

// A started external program. Destroying the handle of a program that still runs terminates it
// and waits for it (no zombie, no stray process).
class Process {
public:
    virtual ~Process() = default;
    // Ends the program as TerminateProcess(h, 1) does (SIGKILL on Linux). No effect once it has
    // ended; never signals a different process that reused the id.
    virtual void terminate() = 0;
    // Blocks until the program has ended. Several threads may wait at once (the watcher's waiter
    // and a clean-up's terminate-and-wait); all of them return once it has ended.
    virtual void wait() = 0;
};

struct ProcessStart {
    std::string path;                                      // full path of the executable
    std::vector<std::string> args;                         // arguments without the program name
    std::string workDir;                                   // working directory
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our own environment
    // Linux: the program runs with this group id, which the kill switch permits (meta skgid).
    // Windows ignores it. Output is discarded; no console window (CREATE_NO_WINDOW, hidden).
    std::optional<uint32_t> groupId;
};

// A watch over the routing table (see Platform::watchRouteChanges). Destroying it stops the
// watch and waits for a call of its callback that is running.
class RouteWatch {
public:
    virtual ~RouteWatch() = default;
};

class Platform {
public:
    virtual ~Platform() = default;

    // File names of the two programs in the tool directory: "xray.exe"/"tun2socks.exe" on
    // Windows, "xray"/"tun2socks" on Linux. Also the names killProcessByName is given.
    virtual std::string xrayFileName() const = 0;
    virtual std::string tun2socksFileName() const = 0;
    // The group id the kill switch permits, handed to startProcess; none on Windows.
    virtual std::optional<uint32_t> tunnelGroupId() const = 0;

    // Administrator rights (Linux: effective root or CAP_NET_ADMIN). Any failure answers false.
    virtual bool isAdmin() = 0;

    // Start of every connect, ignoring every failure, in this order: killProcessByName for the
    // Xray file name, then the tun2socks one; if tunGateway parses as an IP address,
    // nativeDeleteRoute of 0.0.0.0/1 and 128.0.0.0/1 through it with interface index 0;
    // the firewall's reset. The base class does cleanupStaleStateKeepingKillSwitch, then the
    // firewall's reset.
    virtual void cleanupStaleState(std::string_view tunGateway);
    // The same without the kill switch's clean-up: a block held after a drop stays in force while
    // the next connect starts. The base class ends the programs and deletes the routes; a backend
    // that has more stale state (Linux: a resolv.conf backup left by a crash) overrides, calls
    // the base, and adds its step.
    virtual void cleanupStaleStateKeepingKillSwitch(std::string_view tunGateway);

    // Terminates every process whose executable base name equals `name` ignoring case (whole
    // name, never our own process), exit code 1. Error only when the process list cannot be read.
    virtual Error killProcessByName(std::string_view name) = 0;

    // Route deletion: an absent route counts as success. ifIndex 0 means "any interface".
    virtual Error nativeDeleteRoute(std::string_view destination, uint8_t prefixLength,
                                    std::string_view nextHop, uint32_t ifIndex) = 0;

    // The IPv4 default route with the lowest metric (first one on ties, next hop not 0.0.0.0).
    // Errors: "no routes in routing table", "no default route found", or the system's.
    virtual Result<GatewayInfo> getGatewayInfoNative() = 0;
    // True when an interface with this index exists and is up (keeps a cached gateway valid).
    virtual bool isInterfaceUp(uint32_t ifIndex) = 0;
    // True when a network interface with this name exists, compared ignoring case (the waits).
    virtual bool interfaceExists(std::string_view name) = 0;
    // Interface index by exact name, letter case included.
    // Errors: "empty adapter name", "interface %q not found: %w".
    virtual Result<uint32_t> getInterfaceIndex(std::string_view name) = 0;

    // Configures the adapter and answers its interface index, stopping at the first error:
    // index ("get interface index: %w"); prefix text read as 1..32, else 24; address, an existing
    // one counts as set ("set IP address: %w"); gateway must be an IP ("invalid gateway IP: %s");
    // 0.0.0.0/0 through the gateway on the adapter, deleted then added with metric 0 ("add
    // default route: %w"); IPv6 off and the DNS servers in order, both best effort.
    virtual Result<uint32_t> configureTUNBatch(std::string_view name, std::string_view address,
                                               std::string_view prefixLength, std::string_view gateway,
                                               const std::vector<std::string>& dnsServers) = 0;
    // Adds server/32, 10/8, 172.16/12, 192.168/16 through the gateway (best effort, metrics 5, 15,
    // 15, 15), then 0.0.0.0/1 and 128.0.0.0/1 through tunGateway on the TUN (metric 3, critical:
    // "critical route 0.0.0.0/1: %w", "critical route 128.0.0.0/1: %w"). Addresses must parse:
    // "invalid IPs: server=%s gw=%s tunGW=%s". Routes added before a failure stay.
    virtual Error setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                   uint32_t tunIfIndex, std::string_view tunGateway) = 0;
    // Deletes what setupRoutesBatch adds (each address parsed on its own, empty texts skip their
    // routes, every result ignored). The firewall's rules stay as they are.
    virtual void removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                   uint32_t tunIfIndex, std::string_view tunGateway) = 0;
    // Puts back whatever configureTUNBatch changed outside the adapter (Linux: resolv.conf); the
    // adapter's own settings go with the adapter. Best effort.
    virtual void restoreDNS() {}

    // Running totals of the adapter found by exact name.
    virtual Result<AdapterStats> getAdapterStats(std::string_view name) = 0;

    // Flushes the resolver cache (DnsFlushResolverCache; systemd-resolved on Linux). Best effort.
    virtual void flushDNSCache() = 0;

    // The firewall our rules live in. Its own lock guards its engine handle; the Manager never
    // holds its lock there.
    virtual Firewall& firewall() = 0;

    // Starts a program. The error text is shown after "Failed to start xray: ".
    virtual Result<std::unique_ptr<Process>> startProcess(const ProcessStart& request) = 0;

    // --- Network changes while connected ---
    // Calls `changed` on a thread of its own, one call at a time, after the IPv4 routes or the
    // links changed (now and then also without a change). The callback must not destroy the
    // watch. A platform that cannot watch answers an error; the base class does.
    virtual Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::function<void()> changed);
    // The physical default gateway: as getGatewayInfoNative, but a route on the interface
    // `tunIfIndex` never counts, so the tunnel's own 0.0.0.0/0 is never taken for it.
    // The base class answers an error.
    virtual Result<GatewayInfo> getPhysicalGateway(uint32_t tunIfIndex);
    // Route addition: an existing route counts as success ("invalid IPv4 destination: %v",
    // "invalid IPv4 next hop: %v", or the system's error). The base class answers an error.
    virtual Error nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                 uint32_t ifIndex, uint32_t metric);
    // Moves the server/32 and the private ranges from one gateway to the other through
    // nativeAddRoute and nativeDeleteRoute, each new route before its old one. Error only when the
    // server route cannot be added; then nothing has changed.
    Error moveBypassRoutes(std::string_view serverIP, const GatewayInfo& from, const GatewayInfo& to);
    // Adds the server/32 and the private ranges through the gateway where they are missing (a
    // link that went down took them with it); best effort.
    void restoreBypassRoutes(std::string_view serverIP, const GatewayInfo& gateway);
    // Deletes the server/32 and the private ranges through the gateway; best effort.
    void removeBypassRoutes(std::string_view serverIP, const GatewayInfo& gateway);

    // Diagnostics: what a support person needs to see, as readable text. The IPv4 routing table
    // (one route a line) and the kill switch's rules as the system holds them (our nftables
    // table / the filters of our WFP sublayer). Read only; the base class answers that the
    // system offers no such view.
    virtual Result<std::string> describeRoutes();
    virtual Result<std::string> describeKillSwitch();
};

}  // namespace nuo::vpn
