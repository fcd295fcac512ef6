#pragma once
// Work handed to the UI thread from any other thread. The native window only has to wake the UI
// thread; the queue itself is the same on every system. Once closed (the UI loop has ended) it
// drops what is queued and refuses more, so nothing waits for a thread that no longer runs it.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nuo::shell {

class UiQueue {
public:
    // `wake` is called (from the posting thread) when the queue turns non-empty.
    explicit UiQueue(std::function<void()> wake);

    // Queues `task`; false when the queue is closed.
    bool post(std::function<void()> task);
    // UI thread: runs what is queued, in order, including what those tasks queue.
    void runPending();
    // Drops what is queued and refuses later posts.
    void close();

    // Runs `fn` on the UI thread and waits for its value; nullopt when the queue closes first.
    template <class T>
    std::optional<T> call(std::function<T()> fn) {
        // The task holds the only reference: dropping it breaks the promise and wakes the waiter.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        if (!post([promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); })) return std::nullopt;
        try {
            return future.get();
        } catch (const std::future_error&) {  // dropped by close(): the promise went unfulfilled
            return std::nullopt;
        }
    }

private:
    std::function<void()> wake_;
    std::mutex mu_;
    std::vector<std::function<void()>> tasks_;
    bool closed_ = false;
};

}  // namespace nuo::shell
