/*
 * Implements Clock on the steady clock, shared as one function-local instance.
 */
#include "vpn/clock.h"

#include <condition_variable>
#include <mutex>

namespace nuo::vpn {
namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    bool sleepUntil(TimePoint until, std::stop_token stop) override {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate never holds and nobody notifies, so the wait ends at the deadline or on a
        // stop; the token tells which.
        return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
    }
};

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace nuo::vpn
