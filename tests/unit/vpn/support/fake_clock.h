#pragma once
// Clocks for tests: ManualClock moves only when told; StepClock jumps to the end of every sleep
// and records the sleeps.
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "vpn/clock.h"

namespace nuo::vpn::testing {

class ManualClock final : public Clock {
public:
    TimePoint now() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    bool sleepUntil(TimePoint until, std::stop_token stop) override {
        std::unique_lock lock(mu_);
        const auto it = sleeping_.insert(until);
        cv_.notify_all();
        bool reached = cv_.wait(lock, stop, [&] { return now_ >= until; });
        sleeping_.erase(it);
        return reached && !stop.stop_requested();
    }
    void advance(Duration d) {
        {
            std::lock_guard lock(mu_);
            now_ += d;
        }
        cv_.notify_all();
    }
    // Blocks until at least n threads sleep on this clock until a time still to come. A thread
    // that an advance has woken counts no more, even before it has run.
    void waitForSleepers(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return std::distance(sleeping_.upper_bound(now_), sleeping_.end()) >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    TimePoint now_{std::chrono::hours(1000)};
    std::multiset<TimePoint> sleeping_;  // when each sleeper wakes
};

class StepClock final : public Clock {
public:
    TimePoint now() override { return now_; }
    bool sleepUntil(TimePoint until, std::stop_token) override {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_));
        now_ = until;
        return true;
    }
    void advance(Duration d) { now_ += d; }
    std::vector<std::chrono::milliseconds> sleeps;

private:
    TimePoint now_{std::chrono::hours(1000)};
};

}  // namespace nuo::vpn::testing
