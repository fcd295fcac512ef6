/*
 * Tasks collect in a vector under the lock and run in batches with the lock released, so a running
 * task may itself post or close the queue.
 */
#include "shell/ui_queue.h"

namespace nuo::shell {

UiQueue::UiQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

bool UiQueue::post(std::function<void()> task) {
    bool first;
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        first = tasks_.empty();
        tasks_.push_back(std::move(task));
    }
    // Only the post that finds the queue empty wakes the UI thread; later ones join the batch it
    // announced.
    if (first) wake_();
    return true;
}

void UiQueue::runPending() {
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(mu_);
            if (closed_ || tasks_.empty()) return;
            batch.swap(tasks_);
        }
        for (auto& task : batch) task();
    }
}

void UiQueue::close() {
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        dropped.swap(tasks_);
    }
    // Destroyed outside the lock: a task's captures may post again (and be refused).
}

}  // namespace nuo::shell
