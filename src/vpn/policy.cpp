/*
 * Turns a tunnel state and the user's settings into a flat list of firewall rules, and reads facts
 * back from such a list. policyFor joins up to three groups: the programs' permits, the IPv4 block
 * with its exceptions, and the limits on IPv6. Precedence rests on the weights, not on the place
 * in the list: catch-all blocks weigh 1, LAN permits 8, LAN DNS blocks 9, and the tunnel's permits
 * under the block 10. The network helpers build, parse and print the addresses that the rules
 * carry. No state is shared; each call builds its result anew.
 */
#include "vpn/policy.h"

#include <algorithm>

#include "vpn/netaddr.h"

namespace nuo::vpn {
namespace {

PolicyRule permit(std::string name, IpFamily family, Direction dir, uint8_t weight, Match match) {
    return {std::move(name), family, dir, Verdict::permit, weight, std::move(match)};
}

// Weight 1 is below that of each permit built here (5, 8 or 10), so a permit is an exception to
// this block wherever it stands in the list.
PolicyRule blockAll(std::string name, IpFamily family, Direction dir) {
    return {std::move(name), family, dir, Verdict::block, 1, AnyTraffic{}};
}

// Heavier than the LAN's permits, lighter than the tunnel's own.
PolicyRule blockDns(std::string name, Direction dir, const IpNetwork& network) {
    return {std::move(name), network.family, dir, Verdict::block, 9, DnsTraffic{network}};
}

// The bytes not listed are zero. The prefix lengths are given where the rules are built.
constexpr std::array<uint8_t, 16> kV6LinkLocal = {0xfe, 0x80};
constexpr std::array<uint8_t, 16> kV6LinkLocalMulticast = {0xff, 0x02};

const char* familyText(IpFamily f) { return f == IpFamily::v4 ? "ipv4" : "ipv6"; }

const char* directionText(Direction d) {
    switch (d) {
        case Direction::out: return "out";
        case Direction::in: return "in";
        case Direction::forward: return "forward";
    }
    return "?";
}

std::string matchText(const Match& m) {
    // One overload for each kind of Match: a kind added to the variant without one here stops the
    // build at std::visit.
    struct {
        std::string operator()(const AnyTraffic&) const { return "any"; }
        std::string operator()(const ProgramTraffic& p) const {
            return p.program == TunnelProgram::xray ? "program xray" : "program tun2socks";
        }
        std::string operator()(const LoopbackTraffic&) const { return "loopback"; }
        std::string operator()(const RemoteNetwork& r) const { return "remote " + r.network.text(); }
        std::string operator()(const UdpPort& u) const {
            return "udp " + std::to_string(u.port) + (u.address ? " to " + u.address->text() : "");
        }
        std::string operator()(const TunnelAdapterTraffic&) const { return "tunnel adapter"; }
        std::string operator()(const ReplyTraffic&) const { return "replies"; }
        std::string operator()(const DnsTraffic& d) const { return "dns to " + d.network.text(); }
    } visitor;
    return std::visit(visitor, m);
}

}  // namespace

IpNetwork IpNetwork::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefixLength) {
    IpNetwork n;
    n.family = IpFamily::v4;
    n.bytes[0] = a;
    n.bytes[1] = b;
    n.bytes[2] = c;
    n.bytes[3] = d;
    n.prefixLength = prefixLength;
    return n;
}

IpNetwork IpNetwork::v6(std::array<uint8_t, 16> bytes, uint8_t prefixLength) {
    IpNetwork n;
    n.family = IpFamily::v6;
    n.bytes = bytes;
    n.prefixLength = prefixLength;
    return n;
}

std::optional<IpNetwork> IpNetwork::parseIPv4Host(std::string_view text) {
    const auto b = ipv4Bytes(text);
    if (!b) return std::nullopt;
    return v4((*b)[0], (*b)[1], (*b)[2], (*b)[3]);
}

std::string IpNetwork::text() const {
    std::string out;
    if (family == IpFamily::v4) {
        // Appended piece by piece: GCC 12 misreads `"/" + std::to_string(...)` (-Wrestrict).
        for (size_t i = 0; i < 4; ++i) {
            if (i) out += '.';
            out += std::to_string(bytes[i]);
        }
        if (prefixLength != 32) {
            out += '/';
            out += std::to_string(prefixLength);
        }
        return out;
    }
    // Hexadecimal groups, the longest run of two or more zero groups written as "::".
    std::array<unsigned, 8> groups{};
    // The high byte comes first: 0xfe and 0x80 make the group 0xfe80.
    for (size_t g = 0; g < 8; ++g) groups[g] = (unsigned{bytes[2 * g]} << 8) | bytes[2 * g + 1];
    // A length of 1 to beat keeps a single zero group from being shortened, and a start of 8 means
    // no run was found. The strict comparison below keeps the first of two equally long runs.
    size_t bestStart = 8, bestLen = 1;
    for (size_t g = 0; g < 8;) {
        size_t len = 0;
        while (g + len < 8 && groups[g + len] == 0) ++len;
        if (len > bestLen) bestStart = g, bestLen = len;
        g += len ? len : 1;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t g = 0; g < 8; ++g) {
        if (g == bestStart) {
            out += "::";
            // The loop's own ++g makes the last step past the run. For fe80::/10 the run starts at
            // 1 and is 7 long, so g goes from 1 to 7, then to 8, and the loop ends with "fe80::".
            g += bestLen - 1;
            continue;
        }
        if (!out.empty() && !out.ends_with(':')) out += ':';
        std::string group;
        // Digits are put in front, lowest first, without leading zeros: 0x0db8 gives "db8". The
        // test for an empty group lets a zero group run once and print "0".
        for (unsigned x = groups[g]; x || group.empty(); x >>= 4) group.insert(group.begin(), kHex[x & 15]);
        out += group;
    }
    out += '/';
    out += std::to_string(prefixLength);
    return out;
}

bool NetworkPolicy::blocks() const {
    return std::ranges::any_of(rules, [](const PolicyRule& r) { return r.verdict == Verdict::block; });
}

// blocks() is also true for the IPv6 rules alone. Family, direction and match together tell the
// kill switch's block from those, from the LAN DNS blocks and from the block on forwarded traffic.
bool NetworkPolicy::blocksAllIPv4() const {
    return std::ranges::any_of(rules, [](const PolicyRule& r) {
        return r.verdict == Verdict::block && r.family == IpFamily::v4 && r.direction == Direction::out &&
               std::holds_alternative<AnyTraffic>(r.match);
    });
}

std::string NetworkPolicy::permittedServer() const {
    // The LAN permits are of the same kind, so the name picks the rule; the test of the kind makes
    // the std::get below valid.
    const auto rule = std::ranges::find_if(rules, [](const PolicyRule& r) {
        return r.name == kServerPermitRule && std::holds_alternative<RemoteNetwork>(r.match);
    });
    if (rule == rules.end()) return {};
    const IpNetwork& server = std::get<RemoteNetwork>(rule->match).network;
    if (server.family != IpFamily::v4 || server.prefixLength != 32) return {};
    return server.text();
}

std::string NetworkPolicy::describe() const {
    std::string out;
    for (const auto& r : rules) {
        out += r.name + ": " + (r.verdict == Verdict::permit ? "permit " : "block ") + familyText(r.family) + " " +
               directionText(r.direction) + " " + matchText(r.match) + " weight " +
               std::to_string(r.weight) + "\n";
    }
    return out;
}

// These hold even when no IPv4 is blocked. Under the block they would lose to the LAN DNS blocks
// (5 against 9), so it is the permits at 10 in blockRules that let the two programs query a LAN
// resolver.
std::vector<PolicyRule> programPermitRules() {
    return {
        permit("NUO VPN Xray Out", IpFamily::v4, Direction::out, 5, ProgramTraffic{TunnelProgram::xray}),
        permit("NUO VPN Xray In", IpFamily::v4, Direction::in, 5, ProgramTraffic{TunnelProgram::xray}),
        permit("NUO VPN TUN Out", IpFamily::v4, Direction::out, 5, ProgramTraffic{TunnelProgram::tun2socks}),
        permit("NUO VPN TUN In", IpFamily::v4, Direction::in, 5, ProgramTraffic{TunnelProgram::tun2socks}),
    };
}

std::vector<PolicyRule> blockRules(std::string_view serverIP, ResolverPermits resolvers) {
    using enum IpFamily;
    using enum Direction;
    struct Lan {
        const char* name;
        IpNetwork network;
    };
    const Lan lans[] = {{"192", IpNetwork::v4(192, 168, 0, 0, 16)},
                        {"10", IpNetwork::v4(10, 0, 0, 0, 8)},
                        {"172", IpNetwork::v4(172, 16, 0, 0, 12)}};
    std::vector<PolicyRule> r;
    r.push_back(blockAll("NUO KS Block All Out", v4, out));
    // A host name or an IPv6 address adds no rule and is no error; Xray still gets out through its
    // program permit below.
    if (auto server = IpNetwork::parseIPv4Host(serverIP))
        r.push_back(permit(std::string(kServerPermitRule), v4, out, 10, RemoteNetwork{*server}));
    r.push_back(permit("NUO KS Allow Localhost Out", v4, out, 10, LoopbackTraffic{}));
    r.push_back(permit("NUO KS Allow Localhost In", v4, in, 10, LoopbackTraffic{}));
    // The DHCP permits name no address, because a client without a lease broadcasts before it
    // knows its server.
    r.push_back(permit("NUO KS Allow DHCP 67", v4, out, 8, UdpPort{67, std::nullopt}));
    r.push_back(permit("NUO KS Allow DHCP 68", v4, out, 8, UdpPort{68, std::nullopt}));
    // Only while a tunnel carries them: its routes take queries to these two into the adapter.
    // Without one they would leave in the clear, from any program.
    if (resolvers == ResolverPermits::tunnelUp) {
        // Both cover UDP 53 only. A lookup over TCP to the same addresses needs another permit,
        // such as the adapter's.
        r.push_back(permit("NUO KS Allow DNS CF", v4, out, 8, UdpPort{53, IpNetwork::v4(1, 1, 1, 1)}));
        r.push_back(permit("NUO KS Allow DNS Google", v4, out, 8, UdpPort{53, IpNetwork::v4(8, 8, 8, 8)}));
    }
    r.push_back(permit("NUO KS Allow Xray", v4, out, 10, ProgramTraffic{TunnelProgram::xray}));
    r.push_back(permit("NUO KS Allow TUN", v4, out, 10, ProgramTraffic{TunnelProgram::tun2socks}));
    for (const Lan& lan : lans)
        r.push_back(permit(std::string("NUO KS Allow LAN ") + lan.name, v4, out, 8, RemoteNetwork{lan.network}));
    // The LAN stays reachable, but not its resolvers: a home router forwards the queries it gets
    // to the provider's.
    for (const Lan& lan : lans) r.push_back(blockDns(std::string("NUO KS Block DNS LAN ") + lan.name, out, lan.network));
    // Without it the block would stop the tunnel itself: what programs send into the adapter
    // leaves through Xray, whose own connections are permitted above.
    r.push_back(permit("NUO KS Allow TUN Adapter", v4, out, 10, TunnelAdapterTraffic{}));
    // Connections that others opened to us are not blocked, only our own outbound ones.
    r.push_back(permit("NUO KS Allow Inbound Replies", v4, out, 10, ReplyTraffic{}));
    // What the machine forwards (containers, virtual machines) leaves only through the adapter or
    // to the LAN, as the machine's own traffic does.
    r.push_back(blockAll("NUO KS Block Forwarded", v4, forward));
    // The outbound exceptions do not match forwarded traffic, so the adapter, the LAN and the
    // replies need permits of their own here.
    r.push_back(permit("NUO KS Allow Forwarded TUN Adapter", v4, forward, 10, TunnelAdapterTraffic{}));
    for (const Lan& lan : lans)
        r.push_back(permit(std::string("NUO KS Allow Forwarded LAN ") + lan.name, v4, forward, 8,
                           RemoteNetwork{lan.network}));
    for (const Lan& lan : lans)
        r.push_back(blockDns(std::string("NUO KS Block Forwarded DNS LAN ") + lan.name, forward, lan.network));
    r.push_back(permit("NUO KS Allow Forwarded Replies", v4, forward, 10, ReplyTraffic{}));
    // Forwarded IPv6 has no adapter or LAN exception, only replies. These two rules belong to the
    // block, so without it forwarded IPv6 is left alone.
    r.push_back(blockAll("NUO KS Block Forwarded IPv6", v6, forward));
    r.push_back(permit("NUO KS Allow Forwarded Replies IPv6", v6, forward, 10, ReplyTraffic{}));
    return r;
}

// Limits outbound IPv6 only.
std::vector<PolicyRule> ipv6Rules() {
    using enum IpFamily;
    using enum Direction;
    std::vector<PolicyRule> r;
    r.push_back(permit("NUO KS Allow Inbound Replies IPv6", v6, out, 10, ReplyTraffic{}));
    // IPv6 is not routed into the tunnel, so while there is one it may not leave at all, except
    // on the machine itself and its links (neighbour discovery); the two programs may still use it.
    r.push_back(blockAll("NUO KS Block IPv6 Out", v6, out));
    r.push_back(permit("NUO KS Allow IPv6 Loopback", v6, out, 10, LoopbackTraffic{}));
    // Ten bits are fixed, so first groups from fe80 to febf match.
    r.push_back(permit("NUO KS Allow IPv6 Link-Local", v6, out, 8, RemoteNetwork{IpNetwork::v6(kV6LinkLocal, 10)}));
    // Neighbour solicitations go to ff02 groups; without this permit the block would keep the
    // machine from finding its neighbours on the link.
    r.push_back(permit("NUO KS Allow IPv6 Link-Local Multicast", v6, out, 8,
                       RemoteNetwork{IpNetwork::v6(kV6LinkLocalMulticast, 16)}));
    // The programs' other permits are IPv4 only, so without these two Xray could not reach a
    // server over IPv6.
    r.push_back(permit("NUO KS Allow Xray IPv6", v6, out, 10, ProgramTraffic{TunnelProgram::xray}));
    r.push_back(permit("NUO KS Allow TUN IPv6", v6, out, 10, ProgramTraffic{TunnelProgram::tun2socks}));
    return r;
}

NetworkPolicy policyFor(const TunnelState& state, const PolicySettings& settings) {
    NetworkPolicy p;
    const bool block = blocksTraffic(state, settings.killSwitch);
    // The paths are left empty too, so all policies without rules compare equal.
    if (!block && !blocksIPv6(state)) return p;
    p.xrayPath = settings.xrayPath;
    p.tun2socksPath = settings.tun2socksPath;
    p.rules = programPermitRules();
    if (block) {
        // Connected alone counts as up: while a connection is being made, or a block is held after
        // a drop, the two resolvers get no permit.
        const auto resolvers = std::holds_alternative<state::Connected>(state) ? ResolverPermits::tunnelUp
                                                                                : ResolverPermits::none;
        auto b = blockRules(settings.serverIP, resolvers);
        p.rules.insert(p.rules.end(), b.begin(), b.end());
    }
    // Added even when only the IPv4 block called for a policy, since blockRules leaves outbound
    // IPv6 open.
    auto six = ipv6Rules();
    p.rules.insert(p.rules.end(), six.begin(), six.end());
    return p;
}

}  // namespace nuo::vpn
