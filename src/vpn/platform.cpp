#include "vpn/platform.h"

#include "vpn/netaddr.h"
#include "vpn/route_set.h"

namespace nuo::vpn {

void Platform::cleanupStaleState(std::string_view tunGateway) {
    cleanupStaleStateKeepingKillSwitch(tunGateway);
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

Result<std::unique_ptr<RouteWatch>> Platform::watchRouteChanges(std::function<void()>) {
    return fail("route changes cannot be watched on this system");
}

Result<GatewayInfo> Platform::getPhysicalGateway(uint32_t) {
    return fail("the physical gateway cannot be looked up on this system");
}

Error Platform::nativeAddRoute(std::string_view, uint8_t, std::string_view, uint32_t, uint32_t) {
    return Error("routes cannot be added on this system");
}

namespace {

// The platform's own route calls, in the form the shared route-set code takes them.
auto routeAdder(Platform& p) {
    return [&p](std::string_view dst, uint8_t prefix, std::string_view hop, uint32_t ifIndex, uint32_t metric) {
        return p.nativeAddRoute(dst, prefix, hop, ifIndex, metric);
    };
}

auto routeDeleter(Platform& p) {
    return [&p](std::string_view dst, uint8_t prefix, std::string_view hop, uint32_t ifIndex) {
        return p.nativeDeleteRoute(dst, prefix, hop, ifIndex);
    };
}

}  // namespace

Error Platform::moveBypassRoutes(std::string_view serverIP, const GatewayInfo& from, const GatewayInfo& to) {
    return vpn::moveBypassRoutes(routeAdder(*this), routeDeleter(*this), serverIP, from.IP, from.IfIndex, to.IP, to.IfIndex);
}

void Platform::restoreBypassRoutes(std::string_view serverIP, const GatewayInfo& gateway) {
    vpn::restoreBypassRoutes(routeAdder(*this), serverIP, gateway.IP, gateway.IfIndex);
}

void Platform::removeBypassRoutes(std::string_view serverIP, const GatewayInfo& gateway) {
    vpn::removeBypassRoutes(routeDeleter(*this), serverIP, gateway.IP, gateway.IfIndex);
}

Result<std::string> Platform::describeRoutes() { return fail("routes: not available on this system"); }
Result<std::string> Platform::describeKillSwitch() { return fail("kill switch: not available on this system"); }

}  // namespace nuo::vpn
