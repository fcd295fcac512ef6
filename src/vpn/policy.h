#pragma once
// What the firewall lets out and in while a tunnel exists: one list of rules, worked out from the
// tunnel's state and the user's choices. Each system renders the same list into its own firewall
// (an nftables table on Linux, the filters of a WFP sublayer on Windows), so the two cannot drift
// apart. Pure data: nothing here touches the system.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vpn/tunnel_state.h"

namespace nuo::vpn {

enum class IpFamily : uint8_t { v4, v6 };
enum class Direction : uint8_t { out, in, forward };  // forward: what the machine routes for others
enum class Verdict : uint8_t { permit, block };
enum class TunnelProgram : uint8_t { xray, tun2socks };

// An address with its prefix length; a host is /32 or /128. IPv4 uses the first four bytes.
struct IpNetwork {
    IpFamily family = IpFamily::v4;
    std::array<uint8_t, 16> bytes{};
    uint8_t prefixLength = 0;

    static IpNetwork v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefixLength = 32);
    static IpNetwork v6(std::array<uint8_t, 16> bytes, uint8_t prefixLength);
    // A dotted IPv4 host address; anything else (IPv6 included) is none.
    static std::optional<IpNetwork> parseIPv4Host(std::string_view text);
    // "a.b.c.d" or "a.b.c.d/n"; IPv6 networks as their leading bytes in hexadecimal groups.
    std::string text() const;
    bool operator==(const IpNetwork&) const = default;
};

// The rule that lets the block through to the VPN server.
inline constexpr std::string_view kServerPermitRule = "NUO KS Allow VPN Server";

// What a rule matches besides its family and direction; one kind a rule.
struct AnyTraffic {
    bool operator==(const AnyTraffic&) const = default;
};
struct ProgramTraffic {  // what the tunnel programs send or receive
    TunnelProgram program;
    bool operator==(const ProgramTraffic&) const = default;
};
struct LoopbackTraffic {  // the machine talking to itself
    bool operator==(const LoopbackTraffic&) const = default;
};
struct RemoteNetwork {  // to (or, inbound, from) an address or network
    IpNetwork network;
    bool operator==(const RemoteNetwork&) const = default;
};
struct UdpPort {  // UDP to a port, optionally of one address only
    uint16_t port = 0;
    std::optional<IpNetwork> address;
    bool operator==(const UdpPort&) const = default;
};
struct TunnelAdapterTraffic {  // what leaves through the tunnel's adapter
    bool operator==(const TunnelAdapterTraffic&) const = default;
};
struct ReplyTraffic {  // the answers of connections that others opened to us
    bool operator==(const ReplyTraffic&) const = default;
};
struct DnsTraffic {  // name lookups (TCP and UDP 53, TCP 853) to an address or network
    IpNetwork network;
    bool operator==(const DnsTraffic&) const = default;
};
using Match = std::variant<AnyTraffic, ProgramTraffic, LoopbackTraffic, RemoteNetwork, UdpPort, TunnelAdapterTraffic,
                           ReplyTraffic, DnsTraffic>;

struct PolicyRule {
    std::string name;  // shown in the system's firewall; the same on every system
    IpFamily family = IpFamily::v4;
    Direction direction = Direction::out;
    Verdict verdict = Verdict::permit;
    // Precedence: a matching rule of higher weight decides, a permit before a block of the same
    // weight; a renderer that goes by order puts the heavier rules first.
    uint8_t weight = 0;
    Match match;
    bool operator==(const PolicyRule&) const = default;
};

struct NetworkPolicy {
    std::vector<PolicyRule> rules;  // none: nothing of ours in the firewall
    // Where the tunnel programs are, for a firewall that knows programs by their files.
    std::string xrayPath;
    std::string tun2socksPath;

    bool empty() const { return rules.empty(); }
    bool blocks() const;  // holds a block rule
    // Holds the kill switch's block: all IPv4 out refused but what is permitted.
    bool blocksAllIPv4() const;
    // The IPv4 address the block lets through as the VPN server; empty when it has none.
    std::string permittedServer() const;
    // One rule a line, for diagnostics and test failures.
    std::string describe() const;
    bool operator==(const NetworkPolicy&) const = default;
};

// What the policy needs besides the state.
struct PolicySettings {
    bool killSwitch = false;
    std::string serverIP;  // the connection's server; not an IPv4 address: no server permit
    std::string xrayPath;
    std::string tun2socksPath;
};

// The firewall's share of a tunnel state:
//   - nothing while there is no tunnel, while one is taken down, and after a failure or drop
//     that holds no block;
//   - the programs' own permits, and IPv6 kept to the machine and its links (the tunnel carries
//     only IPv4), while a connection is being made, runs or is awaited after a drop;
//   - besides, the whole block (everything out and forwarded is refused except the server, the
//     programs, loopback, DHCP, the private ranges but not their resolvers, the adapter and the
//     replies to inbound connections; the tunnel's two resolvers only while it is up) while the
//     kill switch is on from the moment a connect begins, and while a block is held.
NetworkPolicy policyFor(const TunnelState& state, const PolicySettings& settings);

// The pieces policyFor is made of, for the renderers' own tests.
enum class ResolverPermits : uint8_t { none, tunnelUp };
std::vector<PolicyRule> programPermitRules();
std::vector<PolicyRule> blockRules(std::string_view serverIP, ResolverPermits resolvers);
std::vector<PolicyRule> ipv6Rules();

}  // namespace nuo::vpn
