// Automatic reconnect after a drop: the same server with the same link, after each of the
// configured waits (the Held state says when), while a held kill switch keeps blocking. Each attempt is a connect of its own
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

void Manager::stopReconnectLocked() {
    if (stopReconnect) {
        stopReconnect->request_stop();
        stopReconnect.reset();
    }
}

void Manager::reconnectLoop(uint64_t gen, std::stop_token stop) {
    std::string again, name;
    {
        std::lock_guard lock(mu);
        if (generation != gen) return;
        again = reconnectLink;
        name = serverName;
    }
    uint64_t expected = gen;
    for (;;) {
        Clock::TimePoint at;
        {
            std::lock_guard lock(mu);
            const auto* held = std::get_if<state::Held>(&state_);
            if (generation != expected || !held) return;
            at = held->retryAt;
        }
        if (!clock_.sleepUntil(at, stop)) return;
        uint64_t attemptGen = 0;
        // Each attempt tells the listener of its steps and its outcome itself.
        Error err = connect(again, name, expected, &attemptGen);
        if (!err) return;
        bool gaveUp = false;
        {
            std::lock_guard lock(mu);
            // A cancelled attempt: the user's Disconnect or Connect owns the state now.
            if (attemptGen == 0 || generation != attemptGen || isCancelled(err)) return;
            gaveUp = !std::holds_alternative<state::Held>(state_);
            if (gaveUp) {
                // A held block stays until the user disconnects or turns it off.
                reconnectLink.clear();
                stopReconnect.reset();
            }
        }
        if (gaveUp) return;
        expected = attemptGen;
    }
}

}  // namespace nuo::vpn
