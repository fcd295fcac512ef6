#pragma once
// The tunnel manager as a Linux program running as root builds it.
#include <memory>
#include <string>

#include "vpn/manager.h"

namespace nuo::vpn {

// Where a root tunnel keeps the Xray configuration, which carries the account's credentials:
// under /run, which no other user can write to, rather than in the shared /tmp where a directory
// can be planted. Its own directory there is closed to others, so it cannot be the socket's
// (whose group must pass): /run/nuo-vpn/nuo-vpn/xray-config.json.
inline constexpr const char* kRootTempDir = "/run/nuo-vpn";

// Over this system's platform, with the tunnel programs below `programDir`.
std::unique_ptr<Manager> newRootManager(std::string programDir);

}  // namespace nuo::vpn
