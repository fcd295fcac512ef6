#include "vpn/linux/root_manager.h"

#include "vpn/linux/linux_platform.h"

namespace nuo::vpn {

std::unique_ptr<Manager> newRootManager(std::string programDir) {
    ManagerOptions mo;
    mo.baseDir = std::move(programDir);
    mo.tempDir = kRootTempDir;
    return std::make_unique<Manager>(std::make_shared<LinuxPlatform>(), mo);
}

}  // namespace nuo::vpn
