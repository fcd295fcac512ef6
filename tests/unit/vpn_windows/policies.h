#pragma once
// The two firewall policies the tunnel hands over while connected: the kill switch's whole set
// and the programs' permits alone.
#include <string>

#include "vpn/policy.h"

namespace nuo::vpn::win::testing {

inline NetworkPolicy blockFor(const std::string& server, const std::string& xray, const std::string& tun) {
    return policyFor(state::Connected{}, {true, server, xray, tun});
}

inline NetworkPolicy permitsOnly(const std::string& xray, const std::string& tun) {
    return policyFor(state::Connected{}, {false, "", xray, tun});
}

}  // namespace nuo::vpn::win::testing
