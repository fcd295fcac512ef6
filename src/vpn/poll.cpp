/*
 * Repeats a check with growing pauses until it succeeds or the time is up; waitForPort builds on
 * this with a local connection attempt as its check.
 */
#include "vpn/poll.h"

#include <algorithm>

#include "vpn/types.h"

namespace nuo::vpn {

bool pollWithBackoff(const std::function<bool()>& check, Clock::Duration timeout, Clock::Duration initialInterval,
                     Clock::Duration maxInterval, Clock& clock) {
    const auto deadline = clock.now() + timeout;
    auto interval = initialInterval;
    for (int sleeps = 1; clock.now() < deadline; ++sleeps) {
        if (check()) return true;
        clock.sleepFor(interval);
        // From 25 ms with a cap of 500 ms the sleeps are 25, 25, 50, 50, 100, 100 and so on; after
        // the second 400, min cuts 800 to 500.
        if (sleeps % 2 == 0 && interval < maxInterval) interval = std::min(interval * 2, maxInterval);
    }
    return false;
}

bool waitForPort(int port, Clock::Duration timeout, const std::function<PortGate()>& gate, Clock& clock) {
    return pollWithBackoff(
        [&] {
            switch (gate ? gate() : PortGate::connect) {
                case PortGate::stop:
                    return true;
                case PortGate::skip:
                    return false;
                case PortGate::connect:
                    break;
            }
            return canConnectLocal(port, Millis(50));
        },
        timeout, kSocksPollInitial, kSocksPollMax, clock);
}

}  // namespace nuo::vpn
