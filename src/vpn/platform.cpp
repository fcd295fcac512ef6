#include "vpn/platform.h"

#include "vpn/netaddr.h"

namespace nuo::vpn {

void Platform::cleanupStaleState(std::string_view tunGateway) {
    cleanupStaleStateKeepingKillSwitch(tunGateway);
    killSwitchCleanup();
}

void Platform::cleanupStaleStateKeepingKillSwitch(std::string_view tunGateway) {
    (void)killProcessByName(xrayFileName());
    (void)killProcessByName(tun2socksFileName());
    if (isIPAddress(tunGateway)) {
        (void)nativeDeleteRoute("0.0.0.0", 1, tunGateway, 0);
        (void)nativeDeleteRoute("128.0.0.0", 1, tunGateway, 0);
    }
}

void Platform::removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                 uint32_t tunIfIndex, std::string_view tunGateway) {
    removeRoutesKeepingKillSwitch(serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
    killSwitchCleanup();
}

}  // namespace nuo::vpn
