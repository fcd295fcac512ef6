/*
 * Tests the update check without a network or real waiting. findUpdate turns the server's JSON
 * into an optional UpdateInfo or an error, isNewerVersion compares version numbers, and toJson
 * writes the offer out. runUpdateChecker gets its pauses from a Sleeper, whose false return ends
 * the loop, so a scripted one can replay hours at once. StoppableSleeper, the one that really
 * waits, is tested with a second thread.
 */
#include "app/update.h"

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "common/json_writer.h"

namespace nuo::app {
namespace {

TEST(IsNewerVersion, ComparesNumbersNotTexts) {
    struct Case {
        const char* candidate;
        bool newer;
    } cases[] = {
        {"3.0.0", false}, {"3.0.1", true},  {"3.1", true},      {"10.0.0", true},  {"3.0.0.9", false},
        {"v3.1.0", false}, {"2.9.9", false}, {"3.0", false},    {"", false},       {"3.0.x", false},
        {"3.0.01", true},  {"4", true},      {"3..1", true},    {"3.0.-1", false}, {"3.0.1abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isNewerVersion(c.candidate, "3.0.0"), c.newer) << c.candidate;
    // The fourth part is ignored on the current version's side too.
    EXPECT_FALSE(isNewerVersion("3.0.0", "3.0.0.5"));
    EXPECT_TRUE(isNewerVersion("3.0.0.1", "3.0.-1"));  // "-1" of the current reads as -1, a number
}

// The order is the preference: WIN_32 is used only when WIN_64 has nothing to offer.
constexpr std::array<std::string_view, 2> kWin{"WIN_64", "WIN_32"};

std::string offer(const Result<std::optional<UpdateInfo>>& r) {
    if (!r) return "error: " + r.error().text();
    if (!*r) return "none";
    std::string s = (*r)->Version;
    for (const auto& u : (*r)->DownloadURLs) s += " " + u;
    return s;
}

TEST(FindUpdate, SearchOrder) {
    // The platform's rank beats the version: 3.1.0 for WIN_64 is taken over 3.2.0 for WIN_32. An
    // entry must be marked latest and have a version and at least one address, or the search moves
    // on, even to the next platform. The content is checked as a whole before the search: a number
    // among the urls is an error although its type "OTHER" and platform "X" would never be chosen.
    // Errors give the path to the wrong member.
    struct Case {
        const char* name;
        const char* content;
        const char* want;
    } cases[] = {
        {"win64 wins even when second",
         R"({"data":[{"type":"MAIN_APP","platforms":[
             {"platform":"WIN_32","versions":[{"version":"3.2.0","is_latest":true,"sources":[{"urls":["a32"]}]}]},
             {"platform":"WIN_64","versions":[{"version":"3.1.0","is_latest":true,"sources":[{"urls":["a64"]}]}]}]}]})",
         "3.1.0 a64"},
        {"platform compared ignoring case, type exactly",
         R"({"data":[{"type":"main_app","platforms":[{"platform":"WIN_64","versions":[{"version":"9.0.0","is_latest":true,"sources":[{"urls":["x"]}]}]}]},
                     {"type":"MAIN_APP","platforms":[{"platform":"win_64","versions":[{"version":"3.0.5","is_latest":true,"sources":[{"urls":["y"]}]}]}]}]})",
         "3.0.5 y"},
        {"sources and urls in array order, order member ignored",
         R"({"data":[{"type":"MAIN_APP","platforms":[{"platform":"WIN_64","versions":[{"version":"3.1","is_latest":true,
             "sources":[{"type":"cdn","order":2,"urls":["s1a","s1b"]},{"order":1,"urls":["s2a"]}]}]}]}]})",
         "3.1 s1a s1b s2a"},
        {"not latest, no version, no address: search goes on",
         R"({"data":[{"type":"MAIN_APP","platforms":[{"platform":"WIN_64","versions":[
             {"version":"5.0.0","is_latest":false,"sources":[{"urls":["old"]}]},
             {"version":null,"is_latest":true,"sources":[{"urls":["nov"]}]},
             {"version":"","is_latest":true,"sources":[{"urls":["empty"]}]},
             {"version":"4.0.0","is_latest":true,"sources":[{"urls":[]},{"type":"x"}]}]},
             {"platform":"WIN_32","versions":[{"version":"3.3.0","is_latest":true,"sources":[{"urls":["w32"]}]}]}]}]})",
         "3.3.0 w32"},
        {"other platforms only", R"({"data":[{"type":"MAIN_APP","platforms":[{"platform":"LINUX_64","versions":[{"version":"4.0.0","is_latest":true,"sources":[{"urls":["l"]}]}]}]}]})",
         "none"},
        {"empty data", R"({"data":[]})", "none"},
        {"no data", R"({})", "none"},
        {"null content", "null", "none"},
        {"data not an array", R"({"data":{"type":"MAIN_APP"}})", "error: parse apps response: content.data: unexpected object"},
        {"is_latest as text",
         R"({"data":[{"type":"MAIN_APP","platforms":[{"platform":"WIN_64","versions":[{"version":"3.1","is_latest":"true"}]}]}]})",
         "error: parse apps response: data[0].platforms[0].versions[0].is_latest: unexpected string"},
        {"a url that is a number",
         R"({"data":[{"type":"OTHER","platforms":[{"platform":"X","versions":[{"sources":[{"urls":[5]}]}]}]}]})",
         "error: parse apps response: data[0].platforms[0].versions[0].sources[0].urls[0]: unexpected number"},
        {"content a list", "[1]", "error: parse apps response: content: unexpected array"},
        {"not JSON", "{", "error: parse apps response: invalid JSON"},
    };
    for (const auto& c : cases) EXPECT_EQ(offer(findUpdate(c.content, kWin)), c.want) << c.name;
}

TEST(FindUpdate, ErrorKeepsItsCause) {
    auto r = findUpdate("[1]", kWin);
    ASSERT_FALSE(r);
    // The cause holds the message without the "parse apps response: " put in front of it.
    EXPECT_EQ(r.error().cause().text(), "content: unexpected array");
}

TEST(UpdateInfo, JsonKeysInOrder) {
    EXPECT_EQ(json::marshal(toJson(UpdateInfo{"3.1.0", {"a", "b"}})), R"({"version":"3.1.0","download_urls":["a","b"]})");
    // No addresses must give an empty array, not null or an absent key.
    EXPECT_EQ(json::marshal(toJson(UpdateInfo{"3.1.0", {}})), R"({"version":"3.1.0","download_urls":[]})");
}

// Notes each requested pause and returns at once. The pause is stored before the comparison, so
// with allow = 3 the calls return true, true, true, false.
struct ScriptedSleeper : Sleeper {
    std::vector<std::chrono::milliseconds> slept;
    std::size_t allow;
    explicit ScriptedSleeper(std::size_t n) : allow(n) {}
    bool sleepFor(std::chrono::milliseconds d) override {
        slept.push_back(d);
        return slept.size() <= allow;
    }
};

TEST(RunUpdateChecker, FiveSecondsThenHourly) {
    ScriptedSleeper s(3);
    int checks = 0;
    runUpdateChecker(s, [&] {
        ++checks;
        EXPECT_EQ(s.slept.size(), static_cast<std::size_t>(checks));  // each check after its sleep
    });
    using std::chrono::milliseconds;
    // Four pauses but three checks: the fourth sleep returns false, and the loop ends without
    // checking again.
    EXPECT_EQ(s.slept, (std::vector<milliseconds>{milliseconds(5000), milliseconds(3600000), milliseconds(3600000),
                                                  milliseconds(3600000)}));
    EXPECT_EQ(checks, 3);

    // When even the first sleep is cut short, no check may run.
    ScriptedSleeper none(0);
    runUpdateChecker(none, [&] { ADD_FAILURE() << "stopped before the first check"; });
}

TEST(StoppableSleeper, StopCutsTheSleepShort) {
    StoppableSleeper s;
    // The stop can land before the sleep starts or during it; both must give false. Five seconds
    // leaves room for a slow machine and is still far below the hour asked for.
    std::thread t([&] { s.stop(); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.sleepFor(std::chrono::hours(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    t.join();
    // A stop is lasting: later sleeps report it too.
    EXPECT_FALSE(s.sleepFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace nuo::app
