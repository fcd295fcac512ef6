/*
 * Runs queued tasks one by one on a single thread and asks the waiting conditions again after
 * each. The mutex guards the queue and the stop flag; the waiter list needs no lock, since only
 * the loop touches it.
 */
#include "vpn/tunnel_loop.h"

namespace nuo::vpn {

TunnelLoop::TunnelLoop() : thread_([this] { run(); }) {}

TunnelLoop::~TunnelLoop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void TunnelLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TunnelLoop::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // The wait ends with an empty queue only when stopping, so tasks already queued still
            // run first.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
        settleWaiters();
    }
}

void TunnelLoop::waitUntil(std::function<bool()> ready) {
    // Capturing by reference is sound because call returns only after the lambda has run. The long
    // wait happens on the caller's thread.
    std::future<void> done = call([&] {
        Waiter w{std::move(ready), {}};
        std::future<void> f = w.done.get_future();
        if (w.ready()) w.done.set_value();
        else waiters_.push_back(std::move(w));
        return f;
    });
    done.wait();
}

void TunnelLoop::settleWaiters() {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->ready()) {
            it->done.set_value();
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace nuo::vpn
