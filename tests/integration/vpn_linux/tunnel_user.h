#pragma once
// The user the tests' tunnel programs run as: ids that no account of the machine has, so that
// nothing else passes the kill switch as this user.
#include "vpn/processes.h"

namespace nuo::test {

inline constexpr vpn::ProgramUser kTunnelUser{.uid = 61001, .gid = 61001};
// As nuo-vpnd's --tunnel-user and NUO_TUNNEL_USER take it.
inline constexpr const char* kTunnelUserSpec = "61001:61001";

}  // namespace nuo::test
