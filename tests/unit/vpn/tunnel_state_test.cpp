// The tunnel's transitions, the status figures each state shows and the firewall policy each
// state asks for, as tables: no threads, no system.
#include "vpn/tunnel_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "vpn/policy.h"

namespace nuo::vpn {
namespace {

using namespace std::chrono_literals;
using namespace state;

// A fixed time instead of a reading of the clock, so that the tables can state retry times
// exactly, such as kNow + 2s.
const Clock::TimePoint kNow = Clock::TimePoint{} + 100s;

// The waits before reconnect attempts 1, 2 and 3. Their number is also the number of tries: a lost
// connection starts with 3 left, and the failure of attempt 3 is final.
const std::vector<Clock::Duration> kDelays{1s, 2s, 4s};

// Reconnecting is on unless a row says otherwise; only the rows for a lost connection turn it off.
TransitionContext context(bool killSwitch, bool autoReconnect = true) {
    return {killSwitch, autoReconnect, kDelays, kNow};
}

// With no arguments this is the user's own connect, attempt 0, with no block held. An attempt
// above 0 is a reconnect, and the difference decides outcomes: a new Connect is ignored during
// attempt 0 but takes over from attempt 2.
Connecting connecting(int attempt = 0, int triesLeft = 0, bool block = false, std::string error = "",
                      ConnectPhase phase = ConnectPhase::starting) {
    return {phase, attempt, triesLeft, block, std::move(error)};
}

// Each row is one call of `nextState` with nothing carried over from the row before. A want of
// nullopt means the event does not apply in that state, which is not the same as a transition that
// ends in an equal state: switching the kill switch on while failed returns the same Failed, not
// nullopt.
TEST(TunnelState, TransitionTable) {
    struct Row {
        const char* what;
        TunnelState from;
        TunnelEvent event;
        TransitionContext ctx;
        std::optional<TunnelState> want;
    };
    // The reconnect rows follow from the tries left. When attempt 1 fails with 3 left, 2 remain,
    // so attempt 2 comes next and waits the second delay: Held until kNow + 2s. When attempt 3
    // fails with 1 left, none remain and the state is Failed, its text prefixed with "Reconnect
    // failed: ". After the user's own attempt fails, the block stays if it was already held or if
    // the kill switch is on; either one is enough.
    const Row rows[] = {
        {"connect from rest", Disconnected{"old"}, event::Connect{}, context(false), connecting()},
        {"connect behind a failed block", Failed{"x", true}, event::Connect{}, context(true), connecting(0, 0, true)},
        {"connect takes over a waiting reconnect", Held{"drop", 3, kNow, true}, event::Connect{}, context(true),
         connecting(0, 0, true)},
        {"connect takes over a reconnect attempt", connecting(2, 2, true, "drop"), event::Connect{}, context(true),
         connecting(0, 0, true)},
        {"connect while the user's connect runs", connecting(), event::Connect{}, context(false), std::nullopt},
        {"connect while connected", Connected{kNow, ""}, event::Connect{}, context(false), std::nullopt},
        {"connect while disconnecting", Disconnecting{"e"}, event::Connect{}, context(false), connecting()},
        {"phase", connecting(1, 3, true, "d"), event::PhaseReached{ConnectPhase::routes}, context(false),
         connecting(1, 3, true, "d", ConnectPhase::routes)},
        {"phase when not connecting", Connected{kNow, ""}, event::PhaseReached{ConnectPhase::routes},
         context(false), std::nullopt},
        {"up ends a held block", connecting(0, 0, true), event::Up{kNow, "w"}, context(true), Connected{kNow, "w"}},
        {"up when not connecting", Held{"d", 1, kNow, false}, event::Up{kNow, ""}, context(true), std::nullopt},
        {"the user's attempt fails", connecting(0, 0, true), event::AttemptFailed{"m"}, context(false),
         Failed{"m", true}},
        {"the user's attempt fails with the kill switch on: the block stays", connecting(), event::AttemptFailed{"m"},
         context(true), Failed{"m", true}},
        {"the user's attempt fails, kill switch off", connecting(), event::AttemptFailed{"m"}, context(false),
         Failed{"m", false}},
        {"a reconnect attempt fails: the next wait", connecting(1, 3, true, "d"), event::AttemptFailed{"m"},
         context(true), Held{"m", 2, kNow + 2s, true}},
        {"the last reconnect attempt fails", connecting(3, 1, false, "d"), event::AttemptFailed{"m"},
         context(false), Failed{"Reconnect failed: m", false}},
        {"lost with kill switch and reconnect", Connected{kNow, ""}, event::Lost{"gone"}, context(true),
         Held{"gone", 3, kNow + 1s, true}},
        {"lost without either", Connected{kNow, ""}, event::Lost{"gone"}, context(false, false),
         Failed{"gone", false}},
        {"lost with the kill switch, no reconnect", Connected{kNow, ""}, event::Lost{"gone"}, context(true, false),
         Failed{"gone", true}},
        {"lost when not connected", connecting(), event::Lost{"gone"}, context(true), std::nullopt},
        {"retry due", Held{"d", 2, kNow, true}, event::RetryDue{}, context(true), connecting(2, 2, true, "d")},
        {"retry due when not held", Failed{"d", true}, event::RetryDue{}, context(true), std::nullopt},
        {"disconnect keeps the last text", Connected{kNow, "w"}, event::Disconnect{}, context(true),
         Disconnecting{"w"}},
        {"disconnect drops a held block", Failed{"m", true}, event::Disconnect{}, context(true), Disconnecting{"m"}},
        {"disconnect at rest", Disconnected{}, event::Disconnect{}, context(false), std::nullopt},
        {"torn down", Disconnecting{"e"}, event::TornDown{}, context(false), Disconnected{"e"}},
        {"torn down when not disconnecting", connecting(), event::TornDown{}, context(false), std::nullopt},
        {"kill switch off lifts the hold", Held{"d", 2, kNow, true}, event::KillSwitchChanged{false},
         context(false), Held{"d", 2, kNow, false}},
        {"kill switch off while connecting behind a block", connecting(0, 0, true), event::KillSwitchChanged{false},
         context(false), connecting()},
        {"kill switch on changes no state", Failed{"m", false}, event::KillSwitchChanged{true}, context(true),
         Failed{"m", false}},
        {"a block found at start is held", Disconnected{}, event::BlockRestored{"gone"}, context(false),
         Failed{"gone", true}},
        {"a block found at start while a tunnel exists", connecting(), event::BlockRestored{"gone"}, context(false),
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto got = nextState(row.from, row.event, row.ctx);
        // Presence is compared first because the comparison below dereferences both sides. A
        // mismatch ends the whole test here, while an unequal state further down lets the other
        // rows run.
        ASSERT_EQ(got.has_value(), row.want.has_value()) << (got ? describe(*got) : "none");
        if (got) {
            // The whole state is compared, so the retry time, the tries left and the text must
            // match as well as the kind of state.
            EXPECT_EQ(*got, *row.want) << describe(*got) << " instead of " << describe(*row.want);
        }
    }
}

// Waiting for a reconnect and making the attempt both read "reconnecting", so the status text does
// not flicker between tries. The error figure carries the state's last text even where nothing
// failed, as with the "w" of Connected.
TEST(TunnelState, StatusFiguresOfEachState) {
    struct Row {
        TunnelState s;
        std::string text, error;
        int tries;
        bool blocked;
    };
    // The 4 tries exceed the three delays above on purpose of the check: the figure is read from
    // the state, not worked out from the delays. Only Connecting and Held show tries, and
    // Disconnecting shows no block.
    const Row rows[] = {
        {Disconnected{"last"}, "disconnected", "last", 0, false},
        {connecting(0, 0, true), "connecting", "", 0, true},
        {connecting(2, 4, false, "drop"), "reconnecting", "drop", 4, false},
        {Connected{kNow, "w"}, "connected", "w", 0, false},
        {Held{"drop", 3, kNow, true}, "reconnecting", "drop", 3, true},
        {Failed{"m", true}, "error", "m", 0, true},
        {Disconnecting{"m"}, "disconnecting", "m", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row.s));
        const StateFigures f = figuresOf(row.s);
        EXPECT_EQ(f.text, row.text);
        EXPECT_EQ(f.error, row.error);
        EXPECT_EQ(f.reconnectTriesLeft, row.tries);
        EXPECT_EQ(f.blocked, row.blocked);
    }
}

// Comparing these lists checks the order of the rules as well as their presence, but not their
// weights or matches.
std::vector<std::string> names(const std::vector<PolicyRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.name);
    return out;
}

// The expected list is put together from the rule functions themselves. The test therefore pins
// which groups a state gets and in what order; a rule added inside a group does not break it.
TEST(NetworkPolicy, WhatEachStateLetsThrough) {
    // nothing; the programs' permits with IPv6 kept on the machine; and the whole block besides,
    // with or without the tunnel's two resolvers.
    enum class Want { nothing, ipv6, block, blockWithResolvers };
    struct Row {
        TunnelState s;
        bool killSwitch;
        Want want;
    };
    // Which input counts depends on the state. Connecting gets the block from either the kill
    // switch or its own flag, and Connected goes by the kill switch. Held and Failed go by their
    // own flag alone: with the switch on but the flag off, Held gets just the IPv6 group with the
    // permits, and Failed gets nothing.
    const Row rows[] = {
        {Disconnected{}, true, Want::nothing},
        {connecting(), false, Want::ipv6},
        {connecting(), true, Want::block},
        {connecting(0, 0, false, "", ConnectPhase::routes), true, Want::block},
        {connecting(0, 0, true), false, Want::block},
        {connecting(3, 1, true, "d"), false, Want::block},
        {Connected{kNow, ""}, true, Want::blockWithResolvers},
        {Connected{kNow, ""}, false, Want::ipv6},
        {Held{"d", 2, kNow, true}, false, Want::block},
        {Held{"d", 2, kNow, false}, true, Want::ipv6},
        {Failed{"m", true}, false, Want::block},
        {Failed{"m", false}, true, Want::nothing},
        {Disconnecting{}, true, Want::nothing},
    };
    // The server must be an IPv4 address in plain form, like the one given to `blockRules` below,
    // or the permit for it would be missing from one list and the names would differ.
    const PolicySettings off{false, "203.0.113.10", "/opt/xray", "/opt/tun2socks"};
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row.s) + (row.killSwitch ? " kill switch on" : " kill switch off"));
        PolicySettings settings = off;
        settings.killSwitch = row.killSwitch;
        const NetworkPolicy p = policyFor(row.s, settings);
        std::vector<std::string> want;
        if (row.want != Want::nothing) want = names(programPermitRules());
        // The groups follow a fixed order: program permits, then the block, then IPv6. Connected
        // with the kill switch on has all three, with the tunnel's resolvers permitted in the
        // middle one.
        if (row.want == Want::block || row.want == Want::blockWithResolvers) {
            auto b = names(blockRules("203.0.113.10", row.want == Want::block ? ResolverPermits::none
                                                                               : ResolverPermits::tunnelUp));
            want.insert(want.end(), b.begin(), b.end());
        }
        if (row.want != Want::nothing) {
            auto six = names(ipv6Rules());
            want.insert(want.end(), six.begin(), six.end());
        }
        EXPECT_EQ(names(p.rules), want);
        EXPECT_EQ(p.blocks(), row.want != Want::nothing);  // IPv6 is blocked in every one of them
        // This tells the full block from the IPv6 group alone, for which `blocks` is true as well.
        EXPECT_EQ(p.blocksAllIPv4(), row.want == Want::block || row.want == Want::blockWithResolvers);
        // The program paths matter only where there are permits for them, so an empty policy is
        // not asked for any.
        if (!p.empty()) {
            EXPECT_EQ(p.xrayPath, "/opt/xray");
            EXPECT_EQ(p.tun2socksPath, "/opt/tun2socks");
        }
    }
}

TEST(NetworkPolicy, WeightsAndTheServer) {
    const auto rules = blockRules("203.0.113.10", ResolverPermits::tunnelUp);
    // Only the LAN's resolvers are blocked above a permit (the LAN's own); every other block
    // weighs less than every permit.
    const auto heaviest = [&](auto pred) {
        uint8_t w = 0;
        for (const auto& r : rules)
            if (pred(r)) w = std::max(w, r.weight);
        return w;
    };
    // Starts at the top of uint8_t so that the first permit replaces it. The program permits count
    // too, since they stand beside the block's rules in one policy.
    uint8_t lightestPermit = 255;
    for (const auto& r : rules)
        if (r.verdict == Verdict::permit) lightestPermit = std::min(lightestPermit, r.weight);
    for (const auto& r : programPermitRules()) lightestPermit = std::min(lightestPermit, r.weight);
    // DNS blocks are left out of this comparison because one of them has to outweigh a permit, as
    // checked next.
    EXPECT_LT(heaviest([](const PolicyRule& r) {
                  return r.verdict == Verdict::block && !std::holds_alternative<DnsTraffic>(r.match);
              }),
              lightestPermit);
    const auto lanPermit = std::ranges::find(rules, std::string("NUO KS Allow LAN 10"), &PolicyRule::name);
    const auto lanDns = std::ranges::find(rules, std::string("NUO KS Block DNS LAN 10"), &PolicyRule::name);
    const auto adapter = std::ranges::find(rules, std::string("NUO KS Allow TUN Adapter"), &PolicyRule::name);
    // All three must be found before their weights are read, as an end iterator cannot be
    // dereferenced.
    ASSERT_TRUE(lanPermit != rules.end() && lanDns != rules.end() && adapter != rules.end());
    // A query to a resolver on the LAN meets both rules, and the heavier block has to win while
    // other LAN traffic keeps its permit.
    EXPECT_GT(lanDns->weight, lanPermit->weight);
    EXPECT_LT(lanDns->weight, adapter->weight);  // the tunnel's own queries go into the adapter

    const auto server = std::ranges::find(rules, std::string("NUO KS Allow VPN Server"), &PolicyRule::name);
    ASSERT_NE(server, rules.end());
    EXPECT_EQ(server->match, Match{RemoteNetwork{IpNetwork::v4(203, 0, 113, 10)}});
    // For an IPv6 address, a host name, an address with text after it, an empty string or a
    // leading zero, the server permit is left out altogether; the text never becomes a rule of
    // that name.
    for (const char* bad : {"2001:db8::1", "vpn.example", "1.2.3.4; flush ruleset", "", "010.0.0.1"}) {
        EXPECT_EQ(std::ranges::count(names(blockRules(bad, ResolverPermits::none)), std::string("NUO KS Allow VPN Server")),
                  0)
            << bad;
    }
    // Bytes not given come out as zero, and a run of zeros is shortened to "::", at the end of an
    // address as well as at its start.
    EXPECT_EQ(IpNetwork::v6({0xfe, 0x80}, 10).text(), "fe80::/10");
    EXPECT_EQ(IpNetwork::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128).text(), "::1/128");
    EXPECT_EQ(IpNetwork::v4(172, 16, 0, 0, 12).text(), "172.16.0.0/12");
}

}  // namespace
}  // namespace nuo::vpn
