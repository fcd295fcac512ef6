#pragma once
// The system's firewall as the tunnel uses it: our rules are made to be exactly a policy, or
// removed. One implementation per system (an nftables table, the filters of a WFP sublayer).
#include "common/error.h"
#include "vpn/policy.h"

namespace nuo::vpn {

class Firewall {
public:
    virtual ~Firewall() = default;
    // Replaces every rule of ours with the policy's, in one step that the system takes whole or
    // not at all, so that no moment passes unblocked between two blocking policies. An empty
    // policy leaves nothing of ours.
    virtual Error apply(const NetworkPolicy& policy) = 0;
    // Removes every rule of ours, also those an earlier run of the program left. Best effort.
    virtual void reset() = 0;
};

}  // namespace nuo::vpn
