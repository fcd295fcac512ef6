#include "vpn/linux/root_manager.h"

#include <cstdlib>

#include "vpn/linux/linux_platform.h"
#include "vpn/linux/tunnel_user.h"

namespace nuo::vpn {

std::unique_ptr<Manager> newRootManager(std::string programDir) {
    ManagerOptions mo;
    mo.baseDir = std::move(programDir);
    mo.tempDir = kRootTempDir;
    LinuxPlatformOptions po;
    // Another user for the programs (tests, the demo world); only root's own environment says so.
    if (const char* user = std::getenv("NUO_TUNNEL_USER")) po.tunnelUser = findTunnelUser(user);
    return std::make_unique<Manager>(std::make_shared<LinuxPlatform>(po), mo);
}

}  // namespace nuo::vpn
