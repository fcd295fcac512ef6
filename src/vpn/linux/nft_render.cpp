#include "vpn/linux/nft_render.h"

#include "common/overloaded.h"

namespace nuo::vpn::linuxsys {
namespace {

std::string line(const PolicyRule& r, std::string_view match, std::string_view verdict) {
    const std::string chain = r.direction == Direction::out ? "output" : "input";
    return "add rule inet " + std::string(kKillSwitchTable) + " " + chain + " " + std::string(match) + " " +
           std::string(verdict) + " comment \"" + r.name + "\"\n";
}

std::string nfproto(IpFamily f) { return f == IpFamily::v4 ? "meta nfproto ipv4" : "meta nfproto ipv6"; }

std::string daddr(const IpNetwork& n) {
    return std::string(n.family == IpFamily::v4 ? "ip daddr " : "ip6 daddr ") + n.text();
}

std::string permitMatch(const PolicyRule& r, gid_t group, std::string_view adapter) {
    const std::string fam = nfproto(r.family);
    const std::string ifname = r.direction == Direction::out ? "oifname" : "iifname";
    return std::visit(
        Overloaded{
            [&](const AnyTraffic&) { return fam; },
            [&](const ProgramTraffic&) { return fam + " meta skgid " + std::to_string(group); },
            [&](const LoopbackTraffic&) { return fam + " " + ifname + " \"lo\""; },
            [&](const RemoteNetwork& n) {
                return r.direction == Direction::out ? daddr(n.network)
                                                     : (n.network.family == IpFamily::v4 ? "ip saddr " : "ip6 saddr ") +
                                                           n.network.text();
            },
            [&](const UdpPort& u) {
                return (u.address ? daddr(*u.address) : fam) + " udp dport " + std::to_string(u.port);
            },
            [&](const TunnelAdapterTraffic&) { return fam + " " + ifname + " \"" + std::string(adapter) + "\""; },
            [&](const ReplyTraffic&) { return fam + " ct direction reply"; },
        },
        r.match);
}

// Rejected, not dropped: a blocked program gets "connection refused" at once instead of waiting
// out its timeout, as a blocked connect fails at once on Windows.
std::string blockLines(const PolicyRule& r, gid_t group, std::string_view adapter) {
    const std::string match = permitMatch(r, group, adapter);
    return line(r, match + " meta l4proto tcp", "reject with tcp reset") +
           line(r, match, "reject with icmpx type admin-prohibited");
}

}  // namespace

std::string renderNftRules(const NetworkPolicy& policy, gid_t tunnelGroup, std::string_view tunAdapter) {
    std::string permits, blocks;
    for (const auto& r : policy.rules) {
        if (r.verdict == Verdict::permit) permits += line(r, permitMatch(r, tunnelGroup, tunAdapter), "accept");
        else blocks += blockLines(r, tunnelGroup, tunAdapter);
    }
    return permits + blocks;
}

}  // namespace nuo::vpn::linuxsys
