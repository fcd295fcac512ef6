#pragma once
// The user Xray and tun2socks run as: the system user the package makes, or another one named
// for a test or the demo world, whose ids need no account.
#include <optional>
#include <string_view>

#include "vpn/processes.h"

namespace nuo::vpn {

inline constexpr std::string_view kTunnelUserName = "nuo-vpn-core";

// "NAME" (a user of the system) or "UID:GID"; none when there is no such user, the text is
// malformed, or the user is root, which would give the programs every power they are to lack.
std::optional<ProgramUser> findTunnelUser(std::string_view spec = kTunnelUserName);

}  // namespace nuo::vpn
