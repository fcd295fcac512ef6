#pragma once
// Time for the manager's timers and waits; tests hand in a clock they move by hand.
#include <chrono>
#include <stop_token>

namespace nuo::vpn {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Sleeps until `until` or until `stop` is requested; false when it was stopped.
    virtual bool sleepUntil(TimePoint until, std::stop_token stop = {}) = 0;
    bool sleepFor(Duration d, std::stop_token stop = {}) { return sleepUntil(now() + d, std::move(stop)); }
};

// The monotonic system clock.
Clock& systemClock();

}  // namespace nuo::vpn
