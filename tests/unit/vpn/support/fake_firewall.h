#pragma once
// The firewall: the policy in force. Logs "firewall block SERVER" (a blocking policy with that
// server's permit), "firewall permits" (the programs' permits alone), "firewall empty" and
// "firewall reset".
#include <functional>
#include <mutex>

#include "event_log.h"
#include "vpn/firewall.h"

namespace nuo::vpn::testing {

class FakeFirewall final : public Firewall {
public:
    explicit FakeFirewall(EventLog& log) : log_(log) {}

    // Behaviour, set before use: what an apply of a blocking policy answers, and a call inside
    // such an apply before it takes effect (e.g. to hold it there).
    Error killSwitchError;
    std::function<void()> onEnableKillSwitch;

    bool killSwitchOn();     // the policy in force blocks
    bool permitsPresent();   // a policy of ours is in force
    NetworkPolicy policy();  // the one in force

    Error apply(const NetworkPolicy& policy) override;
    void reset() override;

private:
    EventLog& log_;
    std::mutex mu_;
    NetworkPolicy policy_;
};

}  // namespace nuo::vpn::testing
