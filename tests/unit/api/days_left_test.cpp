#include <gtest/gtest.h>

#include "api/days_left.h"

namespace nuo::api {
namespace {

using namespace std::chrono;

sys_seconds at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return sys_days(year_month_day{year{y}, month{m}, day{d}}) + hours(h) + minutes(mi) + seconds(s);
}

TEST(ComputeDaysLeft, RoundsUpWholeDaysFromNow) {
    const auto now = at(2025, 3, 1, 12);
    struct Case {
        std::string expiry;
        std::int64_t want;
    };
    const Case cases[] = {
        {"2025-03-01T13:00:00Z", 1},        // one hour ahead
        {"2025-03-03T12:00:00Z", 2},        // exactly 48 hours
        {"2025-03-03T12:00:01Z", 3},        // 48 hours and a second
        {"2025-03-01T12:00:00Z", 0},        // now
        {"2025-02-01T00:00:00Z", 0},        // past
        {"2025-03-03T15:00:00+03:00", 2},   // offset: 12:00 UTC
        {"2025-03-03T11:00:00-01:00", 2},   // offset: 12:00 UTC
        {"2025-03-03T12:00:00.250Z", 3},    // fraction counts
        {"2025-03-03T12:00:00.000Z", 2},    // three fraction digits and Z
        {"2025-03-03T12:00:00.5+00:00", 3}, // any fraction length with an offset
        {"2025-03-03", 2},                  // bare date: midnight UTC, 36 h ahead
        {"2025-03-02", 1},
    };
    for (const Case& c : cases) {
        User u;
        u.SubscriptionExpires = c.expiry;
        u.DaysLeft = 99;
        computeDaysLeft(&u, now);
        EXPECT_EQ(u.DaysLeft, c.want) << c.expiry;
    }
}

TEST(ComputeDaysLeft, UnreadableOrMissingExpiryKeepsTheServiceValue) {
    const auto now = at(2025, 3, 1, 12);
    for (const char* expiry : {"", "tomorrow", "2025-03-03 12:00:00", "2025-13-01", "2025-02-30",
                               "2025-03-03T12:00:00", "2025-03-03T25:00:00Z", "2025-03-03T12:00:00+0300",
                               "03/03/2025", "2025-03-03Z", "2025-03-03T12:00:00.Z", "4050-03-01T00:00:00Z",
                               "0001-01-01"}) {
        User u;
        u.SubscriptionExpires = expiry;
        u.DaysLeft = 17;
        computeDaysLeft(&u, now);
        EXPECT_EQ(u.DaysLeft, 17) << expiry;
    }
    computeDaysLeft(nullptr, now);  // no record: nothing happens
}

}  // namespace
}  // namespace nuo::api
