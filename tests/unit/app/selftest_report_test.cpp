// The self-test's report (exit code, table, JSON without secrets, the system's codes in error
// texts) and its comparisons of the routing table and the adapter with what was asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/selftest_checks.h"
#include "app/selftest_report.h"

namespace nuo::app {
namespace {

using std::chrono::milliseconds;

// Fills a passed step. The last two empty strings are the error code and its text, in the order
// the failed steps below give them.
SelftestStep ok(std::string name, long ms = 1, std::string detail = "") {
    return {std::move(name), StepOutcome::ok, milliseconds(ms), std::move(detail), "", ""};
}

TEST(SelftestReport, ExitCodeIsZeroOnlyWhenEveryStepPassed) {
    struct Case {
        const char* name;
        std::vector<StepOutcome> outcomes;
        bool stopped;
        int code;
    };
    // Only a finished run with at least one step and nothing but ok outcomes gives 0. An empty run
    // gives 1, so checking nothing does not count as a pass, and a skipped step weighs as much as
    // a failed one. The stop has its own code, 130, even when the steps done so far were ok.
    const Case cases[] = {
        {"no steps", {}, false, 1},
        {"all ok", {StepOutcome::ok, StepOutcome::ok}, false, 0},
        {"one skipped", {StepOutcome::ok, StepOutcome::skipped}, false, 1},
        {"one failed", {StepOutcome::failed, StepOutcome::ok}, false, 1},
        {"stopped, all done so far ok", {StepOutcome::ok}, true, 130},
    };
    for (const auto& c : cases) {
        SelftestReport r;
        r.stopped = c.stopped;
        for (auto o : c.outcomes) r.steps.push_back({"s", o, milliseconds(0), "", "", ""});
        EXPECT_EQ(selftestExitCode(r), c.code) << c.name;
    }
}

TEST(SelftestReport, TableAlignsStepsAndNamesTheFirstFailureWithItsCode) {
    SelftestReport r;
    r.steps = {ok("start.rights", 0, "administrator rights"),
               {"start.firewall", StepOutcome::failed, milliseconds(1234), "the firewall engine refused", "0x6e4",
                "The requested operation is not supported."},
               {"connect.port", StepOutcome::skipped, milliseconds(0), "", "", ""},
               {"disconnect.rules", StepOutcome::failed, milliseconds(5), "a rule left", "", ""}};
    // The first column is as wide as the longest name plus two spaces: "disconnect.rules" has 16
    // characters, so results start at column 18. Times are right-aligned, and a step without
    // detail keeps the two spaces after "ms". A code is written in brackets with its text, and the
    // brackets vanish when both are empty. The last line counts failed steps only: two failed and
    // one skipped read "and 1 more".
    EXPECT_EQ(selftestTable(r),
              "step              result   time     detail\n"
              "start.rights      ok          0 ms  administrator rights\n"
              "start.firewall    failed   1234 ms  the firewall engine refused [0x6e4: The requested operation is "
              "not supported.]\n"
              "connect.port      skipped     0 ms  \n"
              "disconnect.rules  failed      5 ms  a rule left\n"
              "Failed: start.firewall and 1 more.\n");
    r.steps = {ok("a")};
    EXPECT_TRUE(selftestTable(r).ends_with("Every step passed.\n"));
    // The step still passed, so this shows that the stop decides the last line ahead of the
    // outcomes.
    r.stopped = true;
    EXPECT_TRUE(selftestTable(r).ends_with("Stopped before the end; everything the run made was taken down.\n"));
}

TEST(SelftestReport, JsonKeepsTheOrderAndCarriesNoSecret) {
    SelftestReport r;
    r.version = "3.0.0";
    r.os = "Linux test";
    // 1797000000 seconds after the epoch is 2026-12-11 14:40:00 UTC, the time expected below; the
    // milliseconds are written even when they are zero.
    r.at = std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));
    // The link goes into a failed step's detail, the way a parser's error text would carry it. The
    // user id and the scheme are searched for separately, so a scrub that removes just one of them
    // still fails.
    const std::string link = "vless://6a0b5b3e-5f0b-4c4e-9d4a-1f6f7c3b2a10@203.0.113.10:443?security=none#x";
    r.steps = {ok("start.rights"),
               {"connect.check", StepOutcome::failed, milliseconds(7), "Failed to parse VLESS link: " + link, "111",
                "Connection refused"}};
    const std::string text = selftestJson(r);
    EXPECT_EQ(text.find("6a0b5b3e"), std::string::npos) << text;
    EXPECT_EQ(text.find("vless://"), std::string::npos) << text;
    // ordered_json keeps the members as they stand in the text. Plain nlohmann::json would sort
    // them by name, and the order check below could not see a wrong order.
    const auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "time", "passed", "stopped", "steps"}));
    EXPECT_EQ(j["time"], "2026-12-11T14:40:00.000Z");
    EXPECT_EQ(j["passed"], false);
    // The whole link, up to its fragment, has become "[link]", while the words before it stay. The
    // system's code is written as text, the duration as a number.
    EXPECT_EQ(j["steps"][1],
              nlohmann::ordered_json::parse(R"({"name":"connect.check","result":"failed","ms":7,
                "detail":"Failed to parse VLESS link: [link]","code":"111","codeText":"Connection refused"})"));
    // Checked on the raw text, since parsing would lose the two-space indent.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": \"3.0.0\",\n")) << text;
}

TEST(SelftestReport, HexCodeIsTheLastOneStandingAlone) {
    struct Case {
        const char* text;
        std::optional<uint32_t> code;
    };
    // With several codes the last one wins: "0x5 (after 0x1)" gives 0x1. The prefix must be a
    // lower-case "0x" that does not continue a word, so "a0x12" gives nothing, while the digits
    // may be in either case. Nine digits do not fit 32 bits and are refused as a whole rather than
    // cut to eight; 0xffffffff is the largest value that still counts.
    const Case cases[] = {
        {"FwpmEngineOpen0 failed: 0x6e4", 0x6e4},
        {"Failed to configure TUN: set IP address: 0x5 (after 0x1)", 0x1},
        {"0X1 upper-case prefix is no code", std::nullopt},
        {"digits 0x6E4 in upper case", 0x6e4},
        {"no code here", std::nullopt},
        {"a bare 0x", std::nullopt},
        {"inside a word a0x12", std::nullopt},
        {"nine digits 0x123456789", std::nullopt},
        {"largest 0xffffffff", 0xffffffffu},
    };
    for (const auto& c : cases) EXPECT_EQ(hexCodeIn(c.text), c.code) << c.text;
}

constexpr const char* kLinuxTable =
    "0.0.0.0/0 via 10.0.85.1 dev NUO-VPN-TUN metric 0\n"
    "0.0.0.0/0 via 198.51.100.1 dev wan0 metric 0\n"
    "0.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN metric 3\n"
    "10.0.0.0/8 via 198.51.100.1 dev wan0 metric 15\n"
    "128.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN metric 3\n"
    "172.16.0.0/12 via 198.51.100.1 dev wan0 metric 15\n"
    "192.168.0.0/16 via 198.51.100.1 dev wan0 metric 15\n"
    "198.51.100.0/24 dev wan0 metric 0\n"
    "203.0.113.10/32 via 198.51.100.1 dev wan0 metric 5\n";

TEST(SelftestChecks, RoutesReadBackAgainstTheAskedOnes) {
    // The first argument gets a /32 route around the adapter, the second is the gateway that route
    // and the private ranges use.
    const auto asked = tunnelRoutes("203.0.113.10", "198.51.100.1");
    EXPECT_EQ(missingRoutes(kLinuxTable, asked), std::vector<std::string>{});
    // Windows writes the interface's alias beside its index.
    const std::string windows =
        "0.0.0.0/1 via 10.0.85.1 if 31 (NUO-VPN-TUN) metric 3\n128.0.0.0/1 via 10.0.85.1 if 31 (NUO-VPN-TUN) metric 3\n"
        "10.0.0.0/8 via 198.51.100.1 if 4 (Ethernet) metric 15\n172.16.0.0/12 via 198.51.100.1 if 4 (Ethernet) metric 15\n"
        "192.168.0.0/16 via 198.51.100.1 if 4 (Ethernet) metric 15\n203.0.113.10/32 via 198.51.100.1 if 4 (Ethernet) metric 5\n";
    EXPECT_EQ(missingRoutes(windows, asked), std::vector<std::string>{});

    // One gone, one on the wrong side of the adapter.
    std::string broken = kLinuxTable;
    // 41 is the length of the text searched for, so the row's " metric 3" stays. The destination
    // is still in the table, which is why this one is reported with the route found and not as
    // missing.
    broken.replace(broken.find("128.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN"), 41, "128.0.0.0/1 via 198.51.100.1 dev wan0");
    // Takes out the row together with its line break, so the neighbouring rows stay whole.
    broken.erase(broken.find("172.16.0.0/12"), std::string("172.16.0.0/12 via 198.51.100.1 dev wan0 metric 15\n").size());
    EXPECT_EQ(missingRoutes(broken, asked),
              (std::vector<std::string>{"172.16.0.0/12 via 198.51.100.1 around the adapter: missing",
                                        "128.0.0.0/1 via 10.0.85.1 on the adapter: found via 198.51.100.1 dev wan0"}));
    // A table that cannot be read as routes holds none of them.
    EXPECT_EQ(missingRoutes("(no IPv4 routes)\n", asked).size(), asked.size());
}

TEST(SelftestChecks, LeftoverRoutesAreTheTunnelsAndAnythingOnTheAdapter) {
    const auto asked = tunnelRoutes("203.0.113.10", "198.51.100.1");
    // The default route through the gateway and the directly connected network belong to the
    // system and must not be reported.
    EXPECT_EQ(leftoverRoutes("0.0.0.0/0 via 198.51.100.1 dev wan0 metric 0\n198.51.100.0/24 dev wan0 metric 0\n", asked),
              std::vector<std::string>{});
    // Two kinds of leftover: an asked route that survives on wan0, and a row on the adapter
    // itself. The asked route comes first here although the table lists it second.
    EXPECT_EQ(leftoverRoutes("0.0.0.0/0 via 10.0.85.1 dev NUO-VPN-TUN metric 0\n"
                             "203.0.113.10/32 via 198.51.100.1 dev wan0 metric 5\n",
                             asked),
              (std::vector<std::string>{"203.0.113.10/32 via 198.51.100.1 around the adapter: still there",
                                        "0.0.0.0/0 on the adapter: still there"}));
}

TEST(SelftestChecks, AdapterSettings) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        unsigned mtu;
        std::vector<std::string> dns;
        unsigned expectedMtu;
        std::vector<std::string> differences;
    };
    const std::vector<std::string> ours = {"1.1.1.1", "8.8.8.8"};
    const Case cases[] = {
        {"as asked", {"10.0.85.2/24"}, 65535, ours, 65535, {}},
        {"any MTU goes", {"10.0.85.2/24"}, 1500, ours, 0, {}},
        {"through systemd-resolved's stub", {"10.0.85.2/24"}, 65535, {"127.0.0.53"}, 65535, {}},
        {"wrong prefix", {"10.0.85.2/16"}, 65535, ours, 65535, {"address 10.0.85.2/24 missing (has 10.0.85.2/16)"}},
        {"nothing", {}, 1500, {}, 65535,
         {"address 10.0.85.2/24 missing (has none)", "MTU 1500, asked 65535", "resolvers none, asked 1.1.1.1, 8.8.8.8"}},
        {"resolvers out of order", {"10.0.85.2/24"}, 65535, {"8.8.8.8", "1.1.1.1"}, 65535,
         {"resolvers 8.8.8.8; 1.1.1.1, asked 1.1.1.1, 8.8.8.8"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adapterDifferences(c.addresses, c.mtu, c.dns, c.expectedMtu), c.differences) << c.name;
}

TEST(SelftestChecks, JoinSomeCutsLongLists) {
    EXPECT_EQ(joinSome({}), "");
    EXPECT_EQ(joinSome({"a", "b"}), "a; b");
    // The second argument limits how many entries are written; the rest are counted: 3 entries
    // with a limit of 2 leave "1 more".
    EXPECT_EQ(joinSome({"a", "b", "c"}, 2), "a; b; and 1 more");
}

}  // namespace
}  // namespace nuo::app
