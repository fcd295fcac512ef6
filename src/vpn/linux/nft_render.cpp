/*
 * Turns a network policy into the "add rule" lines of an nft script, one line for a permit and two
 * for a block. The rules are first put in the order in which they must decide, then each one's
 * match is written by permitMatch, for blocks too, and line wraps it with chain, verdict and name.
 * Rules for the tunnel's program are told apart by user id and are left out when there is no such
 * user.
 */
#include "vpn/linux/nft_render.h"

#include <algorithm>
#include <vector>

#include "common/overloaded.h"

namespace nuo::vpn::linuxsys {
namespace {

std::string line(const PolicyRule& r, std::string_view match, std::string_view verdict) {
    const std::string chain = r.direction == Direction::out ? "output" : r.direction == Direction::in ? "input" : "forward";
    // The name travels as the rule's comment, by which nftRuleDifferences later recognises the
    // rule.
    return "add rule inet " + std::string(kKillSwitchTable) + " " + chain + " " + std::string(match) + " " +
           std::string(verdict) + " comment \"" + r.name + "\"\n";
}

std::string nfproto(IpFamily f) { return f == IpFamily::v4 ? "meta nfproto ipv4" : "meta nfproto ipv6"; }

std::string daddr(const IpNetwork& n) {
    return std::string(n.family == IpFamily::v4 ? "ip daddr " : "ip6 daddr ") + n.text();
}

std::string permitMatch(const PolicyRule& r, uid_t user, std::string_view adapter) {
    const std::string fam = nfproto(r.family);
    // A forwarded packet is matched by the interface it leaves through, like an outgoing one.
    const std::string ifname = r.direction == Direction::in ? "iifname" : "oifname";
    return std::visit(
        Overloaded{
            [&](const AnyTraffic&) { return fam; },
            [&](const ProgramTraffic&) { return fam + " meta skuid " + std::to_string(user); },
            [&](const LoopbackTraffic&) { return fam + " " + ifname + " \"lo\""; },
            [&](const RemoteNetwork& n) {
                return r.direction != Direction::in ? daddr(n.network)
                                                     : (n.network.family == IpFamily::v4 ? "ip saddr " : "ip6 saddr ") +
                                                           n.network.text();
            },
            [&](const UdpPort& u) {
                // An address implies its family, so the nfproto match is written only without one.
                return (u.address ? daddr(*u.address) : fam) + " udp dport " + std::to_string(u.port);
            },
            [&](const TunnelAdapterTraffic&) { return fam + " " + ifname + " \"" + std::string(adapter) + "\""; },
            [&](const ReplyTraffic&) { return fam + " ct direction reply"; },
            [&](const DnsTraffic& d) { return daddr(d.network) + " meta l4proto { tcp, udp } th dport { 53, 853 }"; },
        },
        r.match);
}

// Rejected, not dropped: a blocked program gets "connection refused" at once instead of waiting
// out its timeout, as a blocked connect fails at once on Windows.
std::string blockLines(const PolicyRule& r, uid_t user, std::string_view adapter) {
    const std::string match = permitMatch(r, user, adapter);
    // Only TCP can be answered with a reset, so this line must come first; the second would
    // otherwise take TCP too.
    return line(r, match + " meta l4proto tcp", "reject with tcp reset") +
           line(r, match, "reject with icmpx type admin-prohibited");
}

}  // namespace

std::string renderNftRules(const NetworkPolicy& policy, std::optional<uid_t> tunnelUser, std::string_view tunAdapter) {
    // The first rule that matches decides in a chain: heavier first, a permit before a block of
    // the same weight, otherwise in the policy's order.
    std::vector<const PolicyRule*> order;
    // The pointers lead into policy.rules, which stays unsorted.
    for (const auto& r : policy.rules) order.push_back(&r);
    std::ranges::stable_sort(order, [](const PolicyRule* a, const PolicyRule* b) {
        // A block of weight 10, a permit of 10 and a block of 20 come out as block 20, permit 10,
        // block 10.
        if (a->weight != b->weight) return a->weight > b->weight;
        return a->verdict == Verdict::permit && b->verdict == Verdict::block;
    });
    std::string out;
    for (const PolicyRule* r : order) {
        if (std::holds_alternative<ProgramTraffic>(r->match) && !tunnelUser) continue;
        // The 0 is never printed: only ProgramTraffic writes the user, and without one it was
        // skipped above.
        const uid_t user = tunnelUser.value_or(0);
        if (r->verdict == Verdict::permit) out += line(*r, permitMatch(*r, user, tunAdapter), "accept");
        else out += blockLines(*r, user, tunAdapter);
    }
    return out;
}

}  // namespace nuo::vpn::linuxsys
