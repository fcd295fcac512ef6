// The kill switch's read-back: the rules rendered for a policy against the table as nft lists it.
#include <gtest/gtest.h>

#include "vpn/linux/nft_compare.h"
#include "vpn/linux/nft_render.h"

namespace nuo::vpn::linuxsys {
namespace {

// A permit, a DNS block (two lines), the all-out block (two lines) and a forward rule.
NetworkPolicy policy() {
    // Built afresh on each call, so a test can't change the policy another one compares against.
    NetworkPolicy p;
    p.rules = {
        {"NUO KS Allow LAN 10", IpFamily::v4, Direction::out, Verdict::permit, 8,
         RemoteNetwork{IpNetwork::v4(10, 0, 0, 0, 8)}},
        {"NUO KS Block DNS LAN 10", IpFamily::v4, Direction::out, Verdict::block, 9,
         DnsTraffic{IpNetwork::v4(10, 0, 0, 0, 8)}},
        {"NUO KS Allow Xray", IpFamily::v4, Direction::out, Verdict::permit, 10, ProgramTraffic{TunnelProgram::xray}},
        {"NUO KS Block All Out", IpFamily::v4, Direction::out, Verdict::block, 0, AnyTraffic{}},
        {"NUO KS Allow Forwarded TUN Adapter", IpFamily::v4, Direction::forward, Verdict::permit, 10,
         TunnelAdapterTraffic{}},
    };
    return p;
}

// What nft 1.0.6 lists for that table: sets and quotes its own way, "icmpx" without "type", and a
// TCP reset without the family match in front of it.
constexpr const char* kListed = R"(table inet nuo_vpn { # progname nuo-vpn-tool
	flags owner

	chain output {
		type filter hook output priority filter; policy accept;
		meta nfproto ipv4 meta skuid 61001 accept comment "NUO KS Allow Xray"
		ip daddr 10.0.0.0/8 meta l4proto { tcp, udp } th dport { 53, 853 } meta l4proto tcp reject with tcp reset comment "NUO KS Block DNS LAN 10"
		ip daddr 10.0.0.0/8 meta l4proto { tcp, udp } th dport { 53, 853 } reject with icmpx admin-prohibited comment "NUO KS Block DNS LAN 10"
		ip daddr 10.0.0.0/8 accept comment "NUO KS Allow LAN 10"
		meta l4proto tcp reject with tcp reset comment "NUO KS Block All Out"
		meta nfproto ipv4 reject with icmpx admin-prohibited comment "NUO KS Block All Out"
	}

	chain input {
		type filter hook input priority filter; policy accept;
	}

	chain forward {
		type filter hook forward priority filter; policy accept;
		meta nfproto ipv4 oifname "NUO-VPN-TUN" accept comment "NUO KS Allow Forwarded TUN Adapter"
	}
}
)";

// The user id ends up in "meta skuid" and the adapter name in "oifname", so both have to stay the
// same as in kListed.
std::string rendered() { return renderNftRules(policy(), 61001, "NUO-VPN-TUN"); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // A text that no longer occurs would hand back the listing unchanged, so it is reported here
    // with the text itself. EXPECT rather than ASSERT, because ASSERT returns without a value and
    // this function has to return a string.
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace throws std::out_of_range for npos, which would end the test before the
    // message above is of use.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(NftCompare, TheTableAsListedAgreesWithTheRenderedRules) {
    // An empty list means agreement; the input chain has no rules on either side and adds nothing
    // to it.
    EXPECT_EQ(nftRuleDifferences(rendered(), kListed), std::vector<std::string>{});
    // No policy and no table (or an empty one): nothing to tell.
    EXPECT_EQ(nftRuleDifferences("", "no table inet nuo_vpn\n"), std::vector<std::string>{});
    // A chain with nothing but its type and policy line holds no rules, so it counts the same as
    // an absent one.
    EXPECT_EQ(nftRuleDifferences("", "table inet nuo_vpn {\n\tchain output {\n\t\ttype filter hook output priority "
                                     "filter; policy accept;\n\t}\n}\n"),
              std::vector<std::string>{});
}

// A difference gives the chain, the rule's place in it counted from 1, its comment, and what was
// asked and found. A block rendered as two lines takes two places, which is why LAN 10 is output
// rule 4 and not 3.
TEST(NftCompare, EachKindOfDifferenceIsNamedWithItsRuleAndField) {
    // The differences are the whole expected list in order, so an extra report fails a case just
    // as a lacking one does.
    struct Case {
        const char* name;
        std::string listed;
        std::vector<std::string> differences;
    };
    // The whole line with its tabs and newline, so that it can be cut out and put back elsewhere
    // without leaving a blank line.
    const std::string xray = "\t\tmeta nfproto ipv4 meta skuid 61001 accept comment \"NUO KS Allow Xray\"\n";
    // Rules are aligned before they are compared: with the first one gone the other five move up a
    // place, yet only that one is reported. "missing" counts places in the asked rules and "not
    // asked for" in the listing, so the swapped Xray rule is 1 in the first and, behind two DNS
    // lines and LAN 10, 4 in the second. Where the fields themselves differ, both lists are given
    // in full instead of one value.
    const Case cases[] = {
        {"another address", replaced(kListed, "ip daddr 10.0.0.0/8 accept", "ip daddr 10.0.0.0/16 accept"),
         {"output rule 4 \"NUO KS Allow LAN 10\": ip daddr asked 10.0.0.0/8, found 10.0.0.0/16"}},
        {"another user", replaced(kListed, "skuid 61001", "skuid 0"),
         {"output rule 1 \"NUO KS Allow Xray\": meta skuid asked 61001, found 0"}},
        {"a port left out of a set", replaced(kListed, "th dport { 53, 853 } meta l4proto tcp", "th dport { 53 } meta l4proto tcp"),
         {"output rule 2 \"NUO KS Block DNS LAN 10\": th dport asked {53,853}, found {53}"}},
        {"a permit where a block was asked",
         replaced(kListed, "meta nfproto ipv4 reject with icmpx admin-prohibited", "meta nfproto ipv4 accept"),
         {"output rule 6 \"NUO KS Block All Out\": verdict asked reject icmpx admin-prohibited, found accept"}},
        {"a field more", replaced(kListed, "ip daddr 10.0.0.0/8 accept", "ip daddr 10.0.0.0/8 udp dport 53 accept"),
         {"output rule 4 \"NUO KS Allow LAN 10\": fields asked [ip daddr 10.0.0.0/8], found [ip daddr 10.0.0.0/8, "
          "udp dport 53]"}},
        {"the last rule gone",
         replaced(kListed, "\t\tmeta nfproto ipv4 reject with icmpx admin-prohibited comment \"NUO KS Block All Out\"\n", ""),
         {"output rule 6 \"NUO KS Block All Out\": missing"}},
        {"the first rule gone: only it is told", replaced(kListed, xray, ""),
         {"output rule 1 \"NUO KS Allow Xray\": missing"}},
        {"two rules swapped",
         replaced(replaced(kListed, xray, ""), "\t\tmeta l4proto tcp reject with tcp reset comment \"NUO KS Block All Out\"\n",
                  xray + "\t\tmeta l4proto tcp reject with tcp reset comment \"NUO KS Block All Out\"\n"),
         {"output rule 1 \"NUO KS Allow Xray\": missing", "output rule 4 \"NUO KS Allow Xray\": not asked for"}},
        {"a rule of someone else's", replaced(kListed, "\t\ttype filter hook input priority filter; policy accept;\n",
                                              "\t\ttype filter hook input priority filter; policy accept;\n"
                                              "\t\ttcp dport 22 accept comment \"ssh\"\n"),
         {"input rule 1 \"ssh\": not asked for"}},
        {"a whole chain gone",
         replaced(kListed, "\t\tmeta nfproto ipv4 oifname \"NUO-VPN-TUN\" accept comment \"NUO KS Allow Forwarded TUN Adapter\"\n", ""),
         {"forward rule 1 \"NUO KS Allow Forwarded TUN Adapter\": missing"}},
        {"no table at all", "",
         {"forward rule 1 \"NUO KS Allow Forwarded TUN Adapter\": missing", "output rule 1 \"NUO KS Allow Xray\": missing",
          "output rule 2 \"NUO KS Block DNS LAN 10\": missing", "output rule 3 \"NUO KS Block DNS LAN 10\": missing",
          "output rule 4 \"NUO KS Allow LAN 10\": missing", "output rule 5 \"NUO KS Block All Out\": missing",
          "output rule 6 \"NUO KS Block All Out\": missing"}},
    };
    for (const auto& c : cases) EXPECT_EQ(nftRuleDifferences(rendered(), c.listed), c.differences) << c.name;
}

// The family match may be missing from the listing only where nft leaves it out itself.
TEST(NftCompare, OnlyATcpResetMayListWithoutItsFamily) {
    // Without its family match a rule in an inet table covers IPv6 as well, so this permit is
    // wider than the one asked for and has to be reported.
    const std::string listed = replaced(kListed, "meta nfproto ipv4 meta skuid", "meta skuid");
    EXPECT_EQ(nftRuleDifferences(rendered(), listed),
              std::vector<std::string>{"output rule 1 \"NUO KS Allow Xray\": fields asked [meta nfproto ipv4, meta "
                                       "skuid 61001], found [meta skuid 61001]"});
}

}  // namespace
}  // namespace nuo::vpn::linuxsys
