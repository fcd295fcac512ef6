// Automatic reconnect after a drop: the same server with the same link, after each of the
// configured waits, while a held kill switch keeps blocking. Each attempt is a connect of its own
// generation; a Disconnect or a Connect of the user's bumps the generation and ends the loop.
#include "vpn/manager.h"

namespace nuo::vpn {

void Manager::SetAutoReconnect(bool on) {
    std::lock_guard lock(mu);
    autoReconnect = on;
}

void Manager::setStateListener(StateListener listener) {
    std::lock_guard lock(listenerMu_);
    listener_ = std::move(listener);
}

void Manager::tellListener() {
    std::lock_guard lock(listenerMu_);
    if (listener_) listener_(Status());
}

void Manager::stopReconnectLocked() {
    if (stopReconnect) {
        stopReconnect->request_stop();
        stopReconnect.reset();
    }
}

void Manager::reconnectLoop(uint64_t gen, std::stop_token stop) {
    const auto& delays = opts_.reconnectDelays;
    std::string again, name;
    {
        std::lock_guard lock(mu);
        if (generation != gen) return;
        again = reconnectLink;
        name = serverName;
    }
    uint64_t expected = gen;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        Clock::TimePoint at;
        {
            std::lock_guard lock(mu);
            if (generation != expected) return;
            at = reconnectAt;
        }
        if (!clock_.sleepUntil(at, stop)) return;
        uint64_t attemptGen = 0;
        Error err = connect(again, name, expected, &attemptGen);
        if (!err) {
            tellListener();
            return;
        }
        {
            std::lock_guard lock(mu);
            // A cancelled attempt: the user's Disconnect or Connect owns the state now.
            if (attemptGen == 0 || generation != attemptGen || isCancelled(err)) return;
            if (i + 1 < delays.size()) {
                reconnectTriesLeft = static_cast<int>(delays.size() - i - 1);
                reconnectAt = clock_.now() + delays[i + 1];
            } else {
                // Given up; a held block stays until the user disconnects or turns it off.
                state = kStateError;
                lastError = "Reconnect failed: " + lastError;
                reconnectTriesLeft = 0;
                reconnectLink.clear();
                stopReconnect.reset();
            }
        }
        tellListener();
        expected = attemptGen;
    }
}

}  // namespace nuo::vpn
