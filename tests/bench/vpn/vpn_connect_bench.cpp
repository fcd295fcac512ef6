// Prints the manager's overhead on a connect: the time from Connect to "connected" less the
// stand-ins' own start-up (from the start request to the port listening, resp. the adapter
// appearing), and less the waits' sleeps, which the stand-ins' start-up decides.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/env.h"

using namespace std::chrono;
using nuo::vpn::Clock;

namespace {

// The system clock, counting the time spent asleep in the waits.
class CountingClock final : public Clock {
public:
    TimePoint now() override { return nuo::vpn::systemClock().now(); }
    // Adds the time that really passed, not the time asked for: a 50 ms sleep stopped after 20 ms
    // counts as 20. The lock is taken after the sleep, so waits on several threads do not hold
    // each other up, though overlapping ones are added together.
    bool sleepUntil(TimePoint until, std::stop_token stop) override {
        auto before = now();
        bool r = nuo::vpn::systemClock().sleepUntil(until, stop);
        std::lock_guard lock(mu_);
        slept_ += now() - before;
        return r;
    }
    Duration takeSlept() {
        // Reads and resets under one lock, so no sleep is lost or counted twice.
        std::lock_guard lock(mu_);
        return std::exchange(slept_, Duration{});
    }

private:
    std::mutex mu_;
    Duration slept_{};
};

double ms(Clock::Duration d) { return duration<double, std::milli>(d).count(); }

// Works on a copy, leaving the caller's order alone. For 20 values it gives element 10, the upper
// of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    constexpr int runs = 20;
    nuo::vpn::testing::Env env;
    CountingClock waits;
    env.opts.waitClock = &waits;
    env.opts.socksWaitTimeout = seconds(10);
    env.opts.tunWaitTimeout = seconds(8);
    const std::string ready = (env.root / "ready").string();
    env.fake->processes().readyFile = ready;
    auto& m = env.manager();

    std::vector<double> total, standins, asleep, overhead, own;
    for (int i = 0; i < runs; ++i) {
        // Removes the previous run's times, so that they cannot be read as this run's.
        std::remove(ready.c_str());
        // Discards sleeps counted since the last reading, such as any during Disconnect.
        waits.takeSlept();
        // The list of starts grows over the runs; this is the index of the first start of this
        // one.
        const auto startsBefore = env.fake->processes().startTimes().size();
        auto t0 = steady_clock::now();
        if (auto err = m.Connect(nuo::vpn::testing::kLink, "Bench")) {
            std::fprintf(stderr, "connect failed: %s\n", err.text().c_str());
            return 1;
        }
        auto t1 = steady_clock::now();
        const auto slept = waits.takeSlept();
        auto starts = env.fake->processes().startTimes();
        std::ifstream in(ready);
        long long xrayReady = 0, tunReady = 0;
        in >> xrayReady >> tunReady;
        auto ns = [](steady_clock::time_point t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); };
        // Expects xray's start first and tun2socks' second, and the file's times in nanoseconds of
        // the same steady clock. Starts at 100 and 110 ms with readiness at 103 and 114 give 3 + 4
        // = 7 ms.
        const double up = (static_cast<double>(xrayReady - ns(starts[startsBefore])) +
                           static_cast<double>(tunReady - ns(starts[startsBefore + 1]))) / 1e6;
        total.push_back(ms(t1 - t0));
        standins.push_back(up);
        asleep.push_back(ms(slept));
        overhead.push_back(ms(t1 - t0) - up);
        own.push_back(ms(t1 - t0 - slept));
        m.Disconnect();
    }
    std::printf("connect with the fake platform and instant stand-ins, medians of %d:\n", runs);
    // Each median is taken on its own, so the printed figures need not add up exactly.
    std::printf("  Connect to \"connected\"                       %7.2f ms\n", median(total));
    std::printf("  stand-ins' own start-up (xray + tun2socks)   %7.2f ms\n", median(standins));
    std::printf("  overhead: total less stand-in start-up       %7.2f ms\n", median(overhead));
    std::printf("  of which asleep in the back-off waits        %7.2f ms\n", median(asleep));
    std::printf("  manager's own work: total less the sleeps    %7.2f ms\n", median(own));
    return 0;
}
