#pragma once
// Clocks for tests: ManualClock moves only when told; StepClock jumps to the end of every sleep
// and records the sleeps.
#include <chrono>
#include <condition_variable>
#include <mutex>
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
        ++sleepers_;
        cv_.notify_all();
        bool reached = cv_.wait(lock, stop, [&] { return now_ >= until; });
        --sleepers_;
        return reached && !stop.stop_requested();
    }
    void advance(Duration d) {
        {
            std::lock_guard lock(mu_);
            now_ += d;
        }
        cv_.notify_all();
    }
    // Blocks until at least n threads sleep on this clock.
    void waitForSleepers(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return sleepers_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    TimePoint now_{std::chrono::hours(1000)};
    int sleepers_ = 0;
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
