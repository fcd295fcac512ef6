/*
 * Logs the two calls that belong to no single concern; the cleanup's entry comes before anything
 * the base class does in it.
 */
#include "fake_platform.h"

namespace nuo::vpn::testing {

bool FakePlatform::isAdmin() {
    log_.add("isAdmin");
    return admin;
}

void FakePlatform::cleanupStaleStateKeepingKillSwitch(const std::filesystem::path& toolDir,
                                                      std::string_view tunGateway) {
    log_.add("cleanupStaleStateKeepingKillSwitch");
    Platform::cleanupStaleStateKeepingKillSwitch(toolDir, tunGateway);
}

}  // namespace nuo::vpn::testing
