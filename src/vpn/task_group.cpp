/*
 * Runs each task on its own thread and keeps the thread in a mutex-guarded list, where a done flag
 * tells a later spawn that it can be joined.
 */
#include "vpn/task_group.h"

namespace nuo::vpn {

void TaskGroup::spawn(std::function<void()> fn) {
    std::list<Task> finished;
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), tasks_, it);
            it = next;
        }
        tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                                  fn();
                                  done->store(true);
                              }),
                              done});
    }
    // Joined outside the lock; the flag is set after the task's function returns, so these joins
    // are short.
    for (auto& t : finished) t.thread.join();
}

void TaskGroup::joinAll() {
    // Loops because a task being joined may itself spawn another.
    while (true) {
        std::list<Task> all;
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty()) return;
            all.swap(tasks_);
        }
        for (auto& t : all) t.thread.join();
    }
}

}  // namespace nuo::vpn
