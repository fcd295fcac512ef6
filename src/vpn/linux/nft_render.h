#pragma once
// A network policy as nftables rules for the chains output, input and forward of our table
// "inet nuo_vpn", heaviest first, so that the first match decides as the weights would. The
// tunnel programs are known by the user they run as; without one, nothing is permitted as theirs.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "vpn/policy.h"

namespace nuo::vpn::linuxsys {

inline constexpr std::string_view kKillSwitchTable = "nuo_vpn";

// `add rule` lines, one or two a policy rule; `tunAdapter` must be a plain interface name.
std::string renderNftRules(const NetworkPolicy& policy, std::optional<uid_t> tunnelUser, std::string_view tunAdapter);

}  // namespace nuo::vpn::linuxsys
