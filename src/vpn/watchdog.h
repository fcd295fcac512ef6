#pragma once
// When to ask through a connected tunnel whether its server still forwards, read off the traffic
// counters: bytes that go out while none come back for `stall`, or a tunnel idle for `idle`.
// A run of failed probes ends the connection.
#include <chrono>
#include <cstdint>
#include <optional>

#include "vpn/clock.h"

namespace nuo::vpn {

struct WatchdogTimes {
    Clock::Duration stall = std::chrono::seconds(10);
    Clock::Duration idle = std::chrono::minutes(1);
    int failuresToGiveUp = 3;
};

class Watchdog {
public:
    Watchdog(WatchdogTimes times, Clock::TimePoint start) : times_(times), lastIn_(start), lastProbe_(start) {}

    // A new reading of the tunnel's running totals; true when a probe is due now.
    bool probeDue(Clock::TimePoint now, int64_t bytesUp, int64_t bytesDown);
    // The outcome of the probe; true once `failuresToGiveUp` probes in a row have failed.
    bool probed(Clock::TimePoint now, bool answered);

private:
    WatchdogTimes times_;
    int64_t up_ = 0, down_ = 0;
    Clock::TimePoint lastIn_;                  // the last reading with bytes come back
    std::optional<Clock::TimePoint> outSince_;  // the first reading with bytes out since then
    Clock::TimePoint lastProbe_;
    int failures_ = 0;
};

}  // namespace nuo::vpn
