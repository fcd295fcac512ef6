// The tunnel's state as the manager keeps it: its one writer, the status read off it, and the
// firewall brought to the state's policy. The state lives on the manager's loop: every event,
// whoever saw it, is handed there and moves the state in a task of its own.
#include <cassert>

#include "vpn/manager.h"

namespace nuo::vpn {

bool Manager::enter(const TunnelEvent& ev, const std::function<void()>& alongside) {
    assert(loop_.onLoop());
    const TransitionContext ctx{killSwitch, autoReconnect, opts_.reconnectDelays, clock_.now()};
    auto next = nextState(state_, ev, ctx);
    // An event that leaves the state as it is (the kill switch turned on at rest) is no transition.
    if (!next || *next == state_) return false;
    state_ = std::move(*next);
    if (alongside) alongside();
    // The page hears every state the tunnel passes through, in the order it took them.
    untold_.push_back(statusOnLoop());
    return true;
}

void Manager::tellListener() {
    std::lock_guard order(listenerMu_);
    for (;;) {
        std::optional<VPNStatus> next = loop_.call([&]() -> std::optional<VPNStatus> {
            if (untold_.empty()) return std::nullopt;
            VPNStatus s = std::move(untold_.front());
            untold_.pop_front();
            return s;
        });
        if (!next) return;
        if (listener_) listener_(*next);
    }
}

NetworkPolicy Manager::policyOnLoop() const {
    return policyFor(state_, PolicySettings{killSwitch, serverIP, xrayPath, tunExePath});
}

NetworkPolicy Manager::firewallPolicy() {
    return loop_.call([&] { return policyOnLoop(); });
}

Error Manager::syncFirewall(bool again) {
    std::lock_guard order(policyMu_);
    NetworkPolicy policy = loop_.call([&] { return policyOnLoop(); });
    if (!again && applied_ && *applied_ == policy) return {};
    Error err = platform_->firewall().apply(policy);
    if (err) applied_.reset();
    else applied_ = std::move(policy);
    return err;
}

void Manager::resetFirewall() {
    std::lock_guard order(policyMu_);
    platform_->firewall().reset();
    applied_ = NetworkPolicy{};
}

VPNStatus Manager::Status() {
    return loop_.call([&] { return statusOnLoop(); });
}

VPNStatus Manager::statusOnLoop() const {
    const StateFigures f = figuresOf(state_);
    VPNStatus s;
    s.State = f.text;
    s.ServerName = serverName;
    s.ServerIP = serverIP;
    if (auto* c = std::get_if<state::Connected>(&state_))
        s.Duration = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - c->since).count();
    s.BytesUp = bytesUp;
    s.BytesDown = bytesDown;
    s.Error = f.error;
    s.ReconnectTriesLeft = f.reconnectTriesLeft;
    s.Blocked = f.blocked;
    return s;
}

void Manager::RestoreHeldBlock(std::string server, std::string message) {
    if (!loop_.call([&] { return enter(event::BlockRestored{std::move(message)}, [&] { serverIP = std::move(server); }); }))
        return;
    (void)syncFirewall();
    tellListener();
}

void Manager::SetKillSwitch(bool on) {
    loop_.call([&] {
        killSwitch = on;
        // Turned off, it takes a held block away; on, it blocks once a connection is up.
        (void)enter(event::KillSwitchChanged{on});
    });
    (void)syncFirewall();
    releaseKeptIfUnblocked();
    tellListener();
}

}  // namespace nuo::vpn
