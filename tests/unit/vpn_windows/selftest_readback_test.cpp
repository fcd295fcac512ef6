// The self-test's read-back of our WFP sublayer: the filters the kill switch made, listed through
// the recording system-call table, against the policy they were made for.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/selftest_checks.h"
#include "common/utf8.h"
#include "fake_syscalls.h"
#include "policies.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::vpn::win::testing {
namespace {

// These tests apply a policy through the real firewall code, list the resulting filters back from
// the fake system, and compare them with the policy that was asked for. The first expects no
// differences for three kinds of policy. The second edits the fake's stored filters after they
// were applied and expects one message for each edit.
const std::string kXray = "C:\\Program Files\\NUO VPN\\xray\\xray.exe";
const std::string kTun = "C:\\Program Files\\NUO VPN\\xray\\tun2socks.exe";

// Connected: the adapter is there, and the block permits it by its LUID.
void withAdapter(FakeSystem& fake) { fake.interfaces = {{31, 310, "NUO-VPN-TUN", true, 0, 0}}; }

std::vector<std::string> differences(WindowsPlatform& p, const NetworkPolicy& asked) {
    auto listed = p.describeKillSwitch();
    EXPECT_TRUE(listed) << listed.error().text();
    // A failed listing becomes a one-element result, so the comparison in the caller fails as well
    // and the missing value is not read.
    return listed ? app::wfpFilterDifferences(*listed, asked) : std::vector<std::string>{"unreadable"};
}

TEST(SelftestWfpReadBack, TheFiltersMadeForAPolicyAgreeWithIt) {
    // The empty policy is included because reading back has to work, and agree, when no filters
    // were asked for.
    for (const auto& policy : {blockFor("203.0.113.7", kXray, kTun), permitsOnly(kXray, kTun), NetworkPolicy{}}) {
        FakeSystem fake;
        withAdapter(fake);
        WindowsPlatform p(fake.table());
        ASSERT_FALSE(p.firewall().apply(policy));
        EXPECT_EQ(differences(p, policy), std::vector<std::string>{}) << policy.describe();
    }
}

TEST(SelftestWfpReadBack, AFilterGoneChangedOrForeignIsNamed) {
    FakeSystem fake;
    withAdapter(fake);
    WindowsPlatform p(fake.table());
    const NetworkPolicy asked = blockFor("203.0.113.7", kXray, kTun);
    ASSERT_FALSE(p.firewall().apply(asked));
    // The search runs afresh on each use, because erasing and appending invalidate iterators into
    // the vector. The name must exist before the result is dereferenced.
    auto named = [&](std::u16string_view name) {
        return std::ranges::find_if(fake.filters, [&](const Filter& f) { return f.name == name; });
    };
    ASSERT_NE(named(u"NUO KS Block IPv6 Out"), fake.filters.end());
    fake.filters.erase(named(u"NUO KS Block IPv6 Out"));
    named(u"NUO KS Allow VPN Server")->action = Action::block;
    named(u"NUO KS Allow LAN 10")->weight = 3;
    // The copy keeps valid fields and changes just the name, so it can be reported only as a
    // filter nobody asked for.
    fake.filters.push_back(fake.filters.front());
    fake.filters.back().name = u"Someone else's";
    const auto d = differences(p, asked);
    // Four edits give exactly four messages, which also shows that the untouched filters raise
    // none.
    EXPECT_EQ(d.size(), 4u) << ::testing::PrintToString(d);
    auto has = [&](std::string_view text) {
        return std::ranges::any_of(d, [&](const std::string& s) { return s.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("rule \"NUO KS Block IPv6 Out\": no filter"));
    EXPECT_TRUE(has("\"NUO KS Allow VPN Server\": block, asked permit"));
    EXPECT_TRUE(has("\"NUO KS Allow LAN 10\": weight 3, asked 8"));
    EXPECT_TRUE(has("\"Someone else's\": not asked for"));
}

}  // namespace
}  // namespace nuo::vpn::win::testing
