/*
 * Keeps the events in one list, in the order in which add() took the lock; readers get a copy, and
 * count() compares whole strings.
 */
#include "event_log.h"

#include <algorithm>

namespace nuo::vpn::testing {

void EventLog::add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
}

std::vector<std::string> EventLog::events() {
    std::lock_guard lock(mu_);
    return events_;
}

int EventLog::count(const std::string& event) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::ranges::count(events_, event));
}

}  // namespace nuo::vpn::testing
