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

Result<std::unique_ptr<Process>> FakePlatform::startProcess(const ProcessStart& request) {
    return processes_.startProcess(request);
}

Error FakePlatform::killStrayProgram(const std::filesystem::path& executable) {
    return processes_.killStrayProgram(executable);
}

Result<PortListener> FakePlatform::portListener(uint16_t port, const Process& owner) {
    return processes_.portListener(port, owner);
}

bool FakePlatform::interfaceExists(std::string_view name) { return adapter_.interfaceExists(name); }

Result<uint32_t> FakePlatform::getInterfaceIndex(std::string_view name) { return adapter_.getInterfaceIndex(name); }

bool FakePlatform::isInterfaceUp(uint32_t ifIndex) { return adapter_.isInterfaceUp(ifIndex); }

Result<uint32_t> FakePlatform::configureTUNBatch(std::string_view name, std::string_view address,
                                                 std::string_view prefixLength, std::string_view gateway,
                                                 const std::vector<std::string>& dnsServers) {
    return adapter_.configureTUNBatch(name, address, prefixLength, gateway, dnsServers);
}

Result<AdapterStats> FakePlatform::getAdapterStats(std::string_view name) { return adapter_.getAdapterStats(name); }

Result<GatewayInfo> FakePlatform::getGatewayInfoNative() { return routes_.getGatewayInfoNative(); }

Result<GatewayInfo> FakePlatform::getPhysicalGateway(uint32_t tunIfIndex) {
    return routes_.getPhysicalGateway(tunIfIndex);
}

Error FakePlatform::nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                   uint32_t ifIndex, uint32_t metric) {
    return routes_.nativeAddRoute(destination, prefixLength, nextHop, ifIndex, metric);
}

Error FakePlatform::nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                      uint32_t ifIndex) {
    return routes_.nativeDeleteRoute(destination, prefixLength, nextHop, ifIndex);
}

Error FakePlatform::setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                     uint32_t tunIfIndex, std::string_view tunGateway) {
    return routes_.setupRoutesBatch(serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
}

void FakePlatform::removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                     uint32_t tunIfIndex, std::string_view tunGateway) {
    routes_.removeRoutesBatch(serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
}

Result<std::unique_ptr<RouteWatch>> FakePlatform::watchRouteChanges(std::function<void()> changed) {
    return routes_.watchRouteChanges(std::move(changed));
}

void FakePlatform::flushDNSCache() { dns_.flushDNSCache(); }

void FakePlatform::restoreDNS() { dns_.restoreDNS(); }

}  // namespace nuo::vpn::testing
