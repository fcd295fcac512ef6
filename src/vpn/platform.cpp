/*
 * Clears what an earlier run may have left by calling into the system's own overrides: stray
 * programs are ended before the routes go, and only the full variant goes on to the resolvers and
 * the firewall.
 */
#include "vpn/platform.h"

#include "vpn/netaddr.h"

namespace nuo::vpn {

void Platform::cleanupStaleState(const std::filesystem::path& toolDir, std::string_view tunGateway) {
    // A virtual call, so a backend's extra step also runs before the firewall is reset.
    cleanupStaleStateKeepingKillSwitch(toolDir, tunGateway);
    restoreDNS();  // a crash while connected leaves the tunnel's resolvers behind
    firewall().reset();
}

void Platform::cleanupStaleStateKeepingKillSwitch(const std::filesystem::path& toolDir, std::string_view tunGateway) {
    (void)killStrayProgram(toolDir / xrayFileName());
    (void)killStrayProgram(toolDir / tun2socksFileName());
    if (isIPAddress(tunGateway)) {
        (void)nativeDeleteRoute("0.0.0.0", 1, tunGateway, 0);
        (void)nativeDeleteRoute("128.0.0.0", 1, tunGateway, 0);
    }
}

Result<std::string> Platform::describeKillSwitch() { return fail("kill switch: not available on this system"); }

}  // namespace nuo::vpn
