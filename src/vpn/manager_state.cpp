// The tunnel's state as the manager keeps it: its one writer, the status read off it, and the
// firewall brought to the state's policy.
#include "vpn/manager.h"

namespace nuo::vpn {

bool Manager::enter(const TunnelEvent& ev, const std::function<void()>& alongside) {
    const TransitionContext ctx{killSwitch, autoReconnect, opts_.reconnectDelays, clock_.now()};
    auto next = nextState(state_, ev, ctx);
    // An event that leaves the state as it is (the kill switch turned on at rest) is no transition.
    if (!next || *next == state_) return false;
    state_ = std::move(*next);
    if (alongside) alongside();
    // The page hears every state the tunnel passes through, in the order it took them.
    untold_.push_back(statusLocked());
    return true;
}

void Manager::tellListener() {
    std::lock_guard order(listenerMu_);
    for (;;) {
        VPNStatus next;
        {
            std::lock_guard lock(mu);
            if (untold_.empty()) return;
            next = std::move(untold_.front());
            untold_.pop_front();
        }
        if (listener_) listener_(next);
    }
}

NetworkPolicy Manager::policyLocked() const {
    return policyFor(state_, PolicySettings{killSwitch, serverIP, xrayPath, tunExePath});
}

NetworkPolicy Manager::firewallPolicy() {
    std::lock_guard lock(mu);
    return policyLocked();
}

Error Manager::syncFirewall(bool again) {
    std::lock_guard order(policyMu_);
    NetworkPolicy policy;
    {
        std::lock_guard lock(mu);
        policy = policyLocked();
    }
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
    std::lock_guard lock(mu);
    return statusLocked();
}

VPNStatus Manager::statusLocked() const {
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
    {
        std::lock_guard lock(mu);
        if (!enter(event::BlockRestored{std::move(message)}, [&] { serverIP = std::move(server); })) return;
    }
    (void)syncFirewall();
    tellListener();
}

void Manager::SetKillSwitch(bool on) {
    {
        std::lock_guard lock(mu);
        killSwitch = on;
        // Turned off, it takes a held block away; on, it blocks once a connection is up.
        (void)enter(event::KillSwitchChanged{on});
    }
    (void)syncFirewall();
    releaseKeptIfUnblocked();
    tellListener();
}

}  // namespace nuo::vpn
