/*
 * Feeds a Watchdog made-up byte counts at made-up times, and checks when it asks for a probe and
 * when it gives up, with no waiting and no network. `run` plays one table on a fresh Watchdog,
 * reporting a probe's outcome where the row expects one. The counts are running totals, so traffic
 * shows as a difference from the row before.
 */
#include "vpn/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuo::vpn {
namespace {

using namespace std::chrono_literals;

// One reading every two seconds; a probe follows every reading that asks for one.
struct Step {
    int second;
    int64_t up, down;
    bool due;
    bool answered = true;  // the probe's outcome, when one is due
    bool gaveUp = false;   // what `probed` says
};

void run(const std::string& what, const std::vector<Step>& steps) {
    SCOPED_TRACE(what);
    const Clock::TimePoint start{};
    Watchdog w({}, start);
    for (const Step& s : steps) {
        SCOPED_TRACE("second " + std::to_string(s.second));
        const auto now = start + std::chrono::seconds(s.second);
        // A mismatch ends this table, as later rows depend on what the watchdog has seen; the next
        // `run` still starts.
        ASSERT_EQ(w.probeDue(now, s.up, s.down), s.due);
        if (s.due) {
            EXPECT_EQ(w.probed(now, s.answered), s.gaveUp);
        }
    }
}

TEST(Watchdog, ProbesAStallAtOnceAndAnIdleTunnelOnceAMinute) {
    run("traffic both ways is never probed",
        {{2, 100, 100, false}, {30, 200, 200, false}, {90, 300, 300, false}, {200, 400, 400, false}});
    // The stall counts from second 4, so 12 is too early and 14 is due. After the answer, sending
    // resumes at 16, which makes the next probe due at 26, not 24.
    run("bytes out, none back: probed after 10 s, then 10 s apart while it answers",
        {{2, 0, 0, false}, {4, 100, 0, false}, {12, 200, 0, false}, {14, 300, 0, true},
         {16, 400, 0, false}, {24, 500, 0, false}, {26, 600, 0, true}});
    run("bytes back end the stall", {{2, 100, 0, false}, {10, 200, 0, false}, {12, 300, 50, false}, {20, 400, 50, false}});
    run("idle: once a minute, counted from the last probe",
        {{30, 0, 0, false}, {58, 0, 0, false}, {60, 0, 0, true}, {100, 0, 0, false}, {120, 0, 0, true}});
    run("three failed probes in a row end it",
        {{4, 100, 0, false}, {14, 200, 0, true, false}, {16, 200, 0, true, false}, {18, 200, 0, true, false, true}});
    run("bytes back between failed probes start the count afresh",
        {{4, 100, 0, false}, {14, 200, 0, true, false}, {16, 200, 0, true, false}, {18, 200, 10, false},
         {28, 300, 10, false}, {36, 300, 10, false}, {38, 300, 10, true, false}, {40, 300, 10, true, false},
         {42, 300, 10, true, false, true}});
    // The answer at 64 clears two failures. The next idle probe comes 60 s later, at 124, and
    // three new failures are needed.
    run("an answered probe starts the count afresh",
        {{60, 0, 0, true, false}, {62, 0, 0, true, false}, {64, 0, 0, true, true}, {66, 0, 0, false},
         {124, 0, 0, true, false}, {126, 0, 0, true, false}, {128, 0, 0, true, false, true}});
}

}  // namespace
}  // namespace nuo::vpn
