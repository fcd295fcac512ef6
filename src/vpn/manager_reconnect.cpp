// Automatic reconnect after a drop: the same server with the same link, after each of the
// configured waits (the Held state says when), while a held kill switch keeps blocking. Each attempt is a connect of its own
// generation; a Disconnect or a Connect of the user's bumps the generation and ends the loop.
#include "vpn/manager.h"

namespace nuo::vpn {

void Manager::SetAutoReconnect(bool on) {
    loop_.call([&] { autoReconnect = on; });
}

void Manager::setStateListener(StateListener listener) {
    std::lock_guard lock(listenerMu_);
    listener_ = std::move(listener);
}

void Manager::stopReconnectOnLoop() {
    if (stopReconnect) {
        stopReconnect->request_stop();
        stopReconnect.reset();
    }
}

void Manager::reconnectLoop(uint64_t gen, std::stop_token stop) {
    std::string again, name;
    if (!loop_.call([&] {
            if (generation != gen) return false;
            again = reconnectLink;
            name = serverName;
            return true;
        }))
        return;
    uint64_t expected = gen;
    for (;;) {
        std::optional<Clock::TimePoint> at = loop_.call([&]() -> std::optional<Clock::TimePoint> {
            const auto* held = std::get_if<state::Held>(&state_);
            if (generation != expected || !held) return std::nullopt;
            return held->retryAt;
        });
        if (!at || !clock_.sleepUntil(*at, stop)) return;
        uint64_t attemptGen = 0;
        // Each attempt tells the listener of its steps and its outcome itself.
        Error err = connect(again, name, expected, &attemptGen);
        if (!err) return;
        const bool goOn = loop_.call([&] {
            // A cancelled attempt: the user's Disconnect or Connect owns the state now.
            if (attemptGen == 0 || generation != attemptGen || isCancelled(err)) return false;
            if (std::holds_alternative<state::Held>(state_)) return true;
            // Given up. A held block stays until the user disconnects or turns it off.
            reconnectLink.clear();
            stopReconnect.reset();
            return false;
        });
        if (!goOn) return;
        expected = attemptGen;
    }
}

}  // namespace nuo::vpn
