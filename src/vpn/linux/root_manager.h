#pragma once
// The tunnel manager as a Linux program running as root builds it.
#include <memory>
#include <string>

#include "vpn/manager.h"

namespace nuo::vpn {

// Over this system's platform, with the tunnel programs below `programDir`.
std::unique_ptr<Manager> newRootManager(std::string programDir);

}  // namespace nuo::vpn
