#pragma once
// The service leaves for a new program (an upgrade's SIGUSR1) only while no update is being
// installed through it: the package's own scripts send that signal in the middle of the install,
// and the client that asked must still hear how the install ended. A leave asked for meanwhile
// is carried out by the last release.
#include <functional>
#include <mutex>
#include <utility>

namespace nuo::daemon {

class LeaveGate {
public:
    void hold() {
        std::lock_guard lock(mu_);
        ++held_;
    }
    void release() {
        std::function<void()> now;
        {
            std::lock_guard lock(mu_);
            if (--held_ == 0) now = std::exchange(pending_, nullptr);
        }
        if (now) now();
    }
    // `how` runs at once when nothing holds the gate, else at the last release.
    void leave(std::function<void()> how) {
        {
            std::lock_guard lock(mu_);
            if (held_ > 0) {
                pending_ = std::move(how);
                return;
            }
        }
        how();
    }

private:
    std::mutex mu_;
    int held_ = 0;
    std::function<void()> pending_;
};

}  // namespace nuo::daemon
