#include "vpn/tunnel_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace nuo::vpn {
namespace {

// Plain fields, touched only by tasks: the sanitizer's race detector sees any task run beside
// another, and each caller's tasks must come in the order it handed them in.
TEST(TunnelLoop, TasksOfManyThreadsRunOneAtATimeOnTheLoopInEachCallersOrder) {
    TunnelLoop loop;
    constexpr int kThreads = 4, kCalls = 500;
    int total = 0;
    std::vector<int> lastSeen(kThreads, -1);
    bool outOfOrder = false;
    std::set<std::thread::id> ranOn;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                loop.call([&] {
                    ranOn.insert(std::this_thread::get_id());
                    if (lastSeen[t] != i - 1) outOfOrder = true;
                    lastSeen[t] = i;
                    ++total;
                });
            }
        });
    }
    for (auto& c : callers) c.join();
    const int seen = loop.call([&] { return total; });
    EXPECT_EQ(seen, kThreads * kCalls);
    EXPECT_FALSE(outOfOrder);
    EXPECT_EQ(ranOn.size(), 1u);
    EXPECT_FALSE(ranOn.contains(std::this_thread::get_id()));
}

TEST(TunnelLoop, ATaskThatAsksTheLoopAgainRunsItAtOnce) {
    TunnelLoop loop;
    const int got = loop.call([&] {
        EXPECT_TRUE(loop.onLoop());
        return loop.call([] { return 7; }) + 1;
    });
    EXPECT_EQ(got, 8);
    EXPECT_FALSE(loop.onLoop());
}

TEST(TunnelLoop, AWaiterGoesOnOnceATaskOfAnotherThreadMakesItsConditionTrue) {
    TunnelLoop loop;
    int busy = 2;  // on the loop
    loop.waitUntil([&] { return busy == 2; });  // true already: no wait

    std::atomic<bool> through{false};
    bool asked = false;  // on the loop
    std::thread waiter([&] {
        loop.waitUntil([&] {
            asked = true;
            return busy == 0;
        });
        through = true;
    });
    while (!loop.call([&] { return asked; })) std::this_thread::yield();
    loop.call([&] { --busy; });
    // One task on, the condition is still false: the waiter must still be waiting.
    loop.call([] {});
    EXPECT_FALSE(through.load());
    loop.call([&] { --busy; });
    waiter.join();
    EXPECT_TRUE(through.load());
}

TEST(TunnelLoop, AnExceptionOfATaskReachesItsCaller) {
    TunnelLoop loop;
    EXPECT_THROW(loop.call([]() -> int { throw std::runtime_error("task failed"); }), std::runtime_error);
    EXPECT_EQ(loop.call([] { return 1; }), 1);  // the loop lives on
}

}  // namespace
}  // namespace nuo::vpn
