#include "vpn/platform.h"

#include "vpn/netaddr.h"

namespace nuo::vpn {

void Platform::cleanupStaleState(std::string_view tunGateway) {
    cleanupStaleStateKeepingKillSwitch(tunGateway);
    restoreDNS();  // a crash while connected leaves the tunnel's resolvers behind
    firewall().reset();
}

void Platform::cleanupStaleStateKeepingKillSwitch(std::string_view tunGateway) {
    (void)killProcessByName(xrayFileName());
    (void)killProcessByName(tun2socksFileName());
    if (isIPAddress(tunGateway)) {
        (void)nativeDeleteRoute("0.0.0.0", 1, tunGateway, 0);
        (void)nativeDeleteRoute("128.0.0.0", 1, tunGateway, 0);
    }
}

Result<std::string> Platform::describeKillSwitch() { return fail("kill switch: not available on this system"); }

}  // namespace nuo::vpn
