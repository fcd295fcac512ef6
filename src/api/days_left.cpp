/*
 * Turns an expiry text into a point in time, and that into a number of whole days on the user
 * record. The small readers share a position that moves past what they matched, so rfc3339 and
 * bareDate are sequences of them that must finish exactly at the end of the text. A mismatch at
 * any step gives nullopt, and DaysLeft then keeps its value.
 */
#include "api/days_left.h"

#include <cmath>
#include <cstdint>

namespace nuo::api {

namespace {

using namespace std::chrono;

// A fixed-width run of decimal digits at pos; advances pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    // On failure neither pos nor out changes. Signs and blanks are refused, as only '0' to '9'
    // count.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
}

// Leaves pos alone on a mismatch, so rfc3339 can try 'Z' first and then a sign.
bool lit(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

std::optional<sys_days> date(std::string_view s, std::size_t& pos) {
    int y, mo, d;
    if (!digits(s, pos, 4, y) || !lit(s, pos, '-') || !digits(s, pos, 2, mo) || !lit(s, pos, '-') ||
        !digits(s, pos, 2, d)) {
        return std::nullopt;
    }
    // A point in time counts nanoseconds in 64 bits: years outside 1678 to 2261 cannot be held,
    // and such an expiry is read as unreadable rather than overflowing.
    if (y < 1678 || y > 2261) return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Rejects dates the calendar lacks: 2024-02-29 passes, 2025-02-29 and month 13 do not.
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd);
}

// "hh:mm:ss" and an optional fraction; the time of day in nanoseconds.
std::optional<nanoseconds> clock(std::string_view s, std::size_t& pos) {
    int h, mi, sec;
    if (!digits(s, pos, 2, h) || !lit(s, pos, ':') || !digits(s, pos, 2, mi) || !lit(s, pos, ':') ||
        !digits(s, pos, 2, sec)) {
        return std::nullopt;
    }
    // A leap second written as 60 is refused too.
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    nanoseconds t = hours(h) + minutes(mi) + seconds(sec);
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::int64_t frac = 0;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are skipped, which cuts the fraction to whole nanoseconds and
            // keeps frac from overflowing.
            if (n < 9) frac = frac * 10 + (s[pos] - '0'), ++n;
            else ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        // Scales the fraction to nine digits: ".25" is read as 25 and multiplied by ten seven
        // times, giving 250000000 ns.
        for (int i = std::min(n, 9); i < 9; ++i) frac *= 10;
        t += nanoseconds(frac);
    }
    return t;
}

std::optional<system_clock::time_point> rfc3339(std::string_view s) {
    std::size_t pos = 0;
    auto d = date(s, pos);
    if (!d || !lit(s, pos, 'T')) return std::nullopt;
    auto t = clock(s, pos);
    if (!t) return std::nullopt;
    nanoseconds offset{0};
    // 'Z' means UTC, so the offset stays zero and nothing is left to do.
    if (lit(s, pos, 'Z')) {
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!digits(s, pos, 2, oh) || !lit(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = sign * (hours(oh) + minutes(om));
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00:00+03:00 becomes 09:00:00. The cast drops what
    // is finer than the system clock's tick.
    return time_point_cast<system_clock::duration>(sys_time<nanoseconds>(*d) + *t - offset);
}

std::optional<system_clock::time_point> bareDate(std::string_view s) {
    std::size_t pos = 0;
    auto d = date(s, pos);
    if (!d || pos != s.size()) return std::nullopt;
    return system_clock::time_point(*d);
}

}  // namespace

std::optional<system_clock::time_point> parseExpiry(std::string_view text) {
    // The form with three fraction digits and "Z" is RFC 3339 as well.
    if (auto t = rfc3339(text)) return t;
    return bareDate(text);
}

void computeDaysLeft(User* user, system_clock::time_point now) {
    if (!user || user->SubscriptionExpires.empty()) return;
    auto expiry = parseExpiry(user->SubscriptionExpires);
    if (!expiry) return;
    const double hoursLeft = duration<double, std::ratio<3600>>(*expiry - now).count();
    // 25 hours left give 1.04 and so 2 days, exactly 24 hours give 1. An expiry 30 hours past
    // gives -1, which is stored as 0.
    const double days = std::ceil(hoursLeft / 24.0);
    user->DaysLeft = days < 0 ? 0 : static_cast<std::int64_t>(days);
}

void computeDaysLeft(User* user) { computeDaysLeft(user, system_clock::now()); }

}  // namespace nuo::api
