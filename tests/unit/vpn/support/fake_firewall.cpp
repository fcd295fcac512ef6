/*
 * Holds the last policy that was applied successfully, guarded by mu_, and answers the tests'
 * questions from it. Each apply is logged by kind before it can fail.
 */
#include "fake_firewall.h"

namespace nuo::vpn::testing {

bool FakeFirewall::killSwitchOn() {
    std::lock_guard lock(mu_);
    return policy_.blocksAllIPv4();
}

bool FakeFirewall::permitsPresent() {
    std::lock_guard lock(mu_);
    return !policy_.empty();
}

NetworkPolicy FakeFirewall::policy() {
    std::lock_guard lock(mu_);
    return policy_;
}

Error FakeFirewall::apply(const NetworkPolicy& policy) {
    std::string what = "empty";
    if (policy.blocksAllIPv4()) {
        what = "block";
        if (const std::string server = policy.permittedServer(); !server.empty()) what += " " + server;
    } else if (!policy.empty()) {
        what = "permits";
    }
    log_.add("firewall " + what);
    // Hook and error come before the store, so a failed block leaves the former policy in force.
    // mu_ is not yet held, so the hook may call policy().
    if (policy.blocksAllIPv4()) {
        if (onEnableKillSwitch) onEnableKillSwitch();
        if (killSwitchError) return killSwitchError;
    }
    std::lock_guard lock(mu_);
    policy_ = policy;
    return {};
}

void FakeFirewall::reset() {
    log_.add("firewall reset");
    std::lock_guard lock(mu_);
    policy_ = {};
}

}  // namespace nuo::vpn::testing
