#include "vpn/linux/root_manager.h"

#include "vpn/linux/linux_platform.h"

namespace nuo::vpn {

std::unique_ptr<Manager> newRootManager(std::string programDir) {
    ManagerOptions mo;
    mo.baseDir = std::move(programDir);
    // The Xray configuration carries the account's credentials: keep it under /run, which no
    // other user can write to, rather than in the shared /tmp where a directory can be planted.
    // Its own directory there is closed to others, so it cannot be the socket's (whose group
    // must pass): /run/nuo-vpn/nuo-vpn/xray-config.json.
    mo.tempDir = "/run/nuo-vpn";
    return std::make_unique<Manager>(std::make_shared<LinuxPlatform>(), mo);
}

}  // namespace nuo::vpn
