// Lookups the system cannot cut short: cut off at their limit, and never more than a few left
// running behind.
#include "platform/bounded_lookup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuo::platform {
namespace {

using namespace std::chrono_literals;

// A resolver that hangs until released.
struct Hang {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    LookupWorkers::Lookup lookup() {
        return [this]() -> Result<std::vector<std::string>> {
            std::unique_lock lock(mu);
            cv.wait(lock, [this] { return released; });
            return std::vector<std::string>{"late"};
        };
    }
};

TEST(LookupWorkers, HangingLookupsAreCutOffAndCapped) {
    LookupWorkers workers(2);
    auto answer = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1"}); };
    auto r = workers.run(answer, 5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->front(), "192.0.2.1");

    Hang hang;
    struct ReleaseAtEnd {
        Hang& h;
        ~ReleaseAtEnd() { h.release(); }
    } releaseAtEnd{hang};  // also when an assertion ends the test early
    for (int i = 0; i < 2; ++i) {
        auto cut = workers.run(hang.lookup(), 50ms);
        ASSERT_FALSE(cut.has_value());
        EXPECT_EQ(cut.error().text(), "dns: lookup timed out");
    }
    EXPECT_EQ(workers.outstanding(), 2u);
    // Two are still hanging: the next one is not even started.
    auto started = std::chrono::steady_clock::now();
    auto refused = workers.run(answer, 5s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "dns: too many lookups still running");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(workers.outstanding(), 2u);

    // Once the resolver lets go, the workers end and lookups run again.
    hang.release();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (workers.outstanding() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(workers.outstanding(), 0u);
    EXPECT_TRUE(workers.run(answer, 5s).has_value());
}

}  // namespace
}  // namespace nuo::platform
