/*
 * Runs each lookup on a detached thread and waits for it up to a limit. Thread, waiter and pool
 * hold their common state through shared pointers, so a late thread still finds it alive, even
 * after the pool is gone.
 */
#include "platform/bounded_lookup.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuo::platform {

struct LookupWorkers::Shared {
    std::mutex mu;
    std::size_t max;
    std::size_t outstanding = 0;
};

LookupWorkers::LookupWorkers(std::size_t maxOutstanding) : shared_(std::make_shared<Shared>()) {
    shared_->max = maxOutstanding;
}

std::size_t LookupWorkers::outstanding() const {
    std::lock_guard lock(shared_->mu);
    return shared_->outstanding;
}

Result<std::vector<std::string>> LookupWorkers::run(Lookup lookup, std::chrono::milliseconds limit) {
    struct Call {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Result<std::vector<std::string>> result = fail("dns: lookup timed out");
    };
    {
        std::lock_guard lock(shared_->mu);
        // Check and increment happen under one lock: with a maximum of 2, two callers cannot both
        // take the last place.
        if (shared_->outstanding >= shared_->max) return fail("dns: too many lookups still running");
        ++shared_->outstanding;
    }
    auto call = std::make_shared<Call>();
    // A late worker writes only into what it shares with the waiter and the pool.
    std::thread([shared = shared_, call, lookup = std::move(lookup)] {
        auto r = lookup();
        {
            std::lock_guard lock(call->mu);
            call->result = std::move(r);
            call->done = true;
        }
        call->cv.notify_all();
        // The place is freed when the lookup returns, not when its caller stops waiting.
        std::lock_guard lock(shared->mu);
        --shared->outstanding;
    }).detach();
    std::unique_lock lock(call->mu);
    if (!call->cv.wait_for(lock, limit, [&] { return call->done; })) return fail("dns: lookup timed out");
    return std::move(call->result);
}

}  // namespace nuo::platform
