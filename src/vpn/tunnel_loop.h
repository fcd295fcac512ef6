#pragma once
// The one thread that owns the tunnel's state. Every change of the state and every look at it is
// a task run here, one at a time, in the order the tasks were handed in. The steps that wait on
// the system (the programs, the adapter, routes, the firewall, undoing) run on the threads that
// ask for them and hand their outcome back as a task, so that a task never waits and the state
// needs no lock.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuo::vpn {

class TunnelLoop {
public:
    TunnelLoop();
    // Runs the tasks already handed in, then ends the thread.
    ~TunnelLoop();
    TunnelLoop(const TunnelLoop&) = delete;
    TunnelLoop& operator=(const TunnelLoop&) = delete;

    // Runs `fn` on the loop and returns its result once it has run; on the loop itself (a task
    // that calls another part of the manager) it runs at once.
    template <class F>
    auto call(F&& fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (onLoop()) return fn();
        std::promise<R> done;
        post([&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    done.set_value();
                } else {
                    done.set_value(fn());
                }
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        return done.get_future().get();
    }

    // Blocks the calling thread, never the loop, until `ready` holds; `ready` is asked on the
    // loop, at once and after every task, and must not wait.
    void waitUntil(std::function<bool()> ready);

    bool onLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void post(std::function<void()> task);
    void run();
    void settleWaiters();  // on the loop

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;

    struct Waiter {
        std::function<bool()> ready;
        std::promise<void> done;
    };
    std::vector<Waiter> waiters_;  // on the loop

    std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace nuo::vpn
