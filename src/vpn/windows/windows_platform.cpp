/*
 * Carries out the platform's operations on Windows by forwarding them to functions that run over
 * one shared system call table. Most methods pass their arguments straight through and hand the
 * result or error back. The two route batch methods wrap a single add or delete in a lambda and
 * leave the choice of routes to the route set code. A firewall policy first gets the TUN adapter's
 * LUID if one of its rules needs it, then goes to the kill switch.
 */
#include "vpn/windows/windows_platform.h"

#include <algorithm>

#include "vpn/route_set.h"
#include "vpn/windows/processes.h"
#include "vpn/windows/route_watch.h"
#include "vpn/windows/routes.h"

namespace nuo::vpn {

// The order of the members matters: sys is moved into sys_, and adapter_ and killSwitch_ are then
// built from sys_. Declared above it in the class, they would read a pointer that is not yet
// constructed.
WindowsPlatform::WindowsPlatform(std::shared_ptr<const win::SystemCalls> sys)
    : sys_(std::move(sys)), adapter_(sys_), killSwitch_(sys_) {}

bool WindowsPlatform::isAdmin() { return win::isAdmin(sys_); }

Error WindowsPlatform::killStrayProgram(const std::filesystem::path& executable) {
    return win::killProcessesNamedAs(sys_, executable.string());
}

Result<PortListener> WindowsPlatform::portListener(uint16_t port, const Process& owner) {
    return win::portListener(*sys_, port, owner);
}

Error WindowsPlatform::nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                         uint32_t ifIndex) {
    return win::nativeDeleteRoute(*sys_, destination, prefixLength, nextHop, ifIndex);
}

Result<GatewayInfo> WindowsPlatform::getGatewayInfoNative() { return win::getGatewayInfoNative(*sys_); }

bool WindowsPlatform::isInterfaceUp(uint32_t ifIndex) { return win::isInterfaceUp(*sys_, ifIndex); }

bool WindowsPlatform::interfaceExists(std::string_view name) { return win::interfaceExists(*sys_, name); }

Result<uint32_t> WindowsPlatform::getInterfaceIndex(std::string_view name) {
    // An empty name is refused before the system is asked.
    if (name.empty()) return fail("empty adapter name");
    return win::getInterfaceIndex(*sys_, name);
}

Result<uint32_t> WindowsPlatform::configureTUNBatch(std::string_view name, std::string_view address,
                                                    std::string_view prefixLength, std::string_view gateway,
                                                    const std::vector<std::string>& dnsServers) {
    return adapter_.configureTUNBatch(name, address, prefixLength, gateway, dnsServers);
}

Error WindowsPlatform::setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                        uint32_t tunIfIndex, std::string_view tunGateway) {
    // Supplies only the way one route is added. The metric arrives from setupRouteSet, as the
    // caller of this method gives none.
    auto add = [this](std::string_view dst, uint8_t prefix, std::string_view hop, uint32_t ifIndex, uint32_t metric) {
        return win::nativeAddRoute(*sys_, dst, prefix, hop, ifIndex, metric);
    };
    return setupRouteSet(add, serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
}

void WindowsPlatform::removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                        uint32_t tunIfIndex, std::string_view tunGateway) {
    // Takes no metric: a route is named by destination, prefix, next hop and interface. The method
    // returns nothing, so callers cannot learn from it whether a route was left behind.
    auto del = [this](std::string_view dst, uint8_t prefix, std::string_view hop, uint32_t ifIndex) {
        return win::nativeDeleteRoute(*sys_, dst, prefix, hop, ifIndex);
    };
    removeRouteSet(del, serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
}

Result<AdapterStats> WindowsPlatform::getAdapterStats(std::string_view name) {
    return win::getAdapterStats(*sys_, name);
}

void WindowsPlatform::flushDNSCache() { sys_->dnsFlushResolverCache(); }

Error WindowsPlatform::WfpFirewall::apply(const NetworkPolicy& policy) {
    std::optional<uint64_t> tunLuid;
    // The adapter is looked up only if some rule matches its traffic, so an empty policy costs no
    // lookup.
    const bool wantsAdapter = std::ranges::any_of(
        policy.rules, [](const PolicyRule& r) { return std::holds_alternative<TunnelAdapterTraffic>(r.match); });
    if (wantsAdapter) {
        // A missing adapter is no error here: tunLuid stays empty and the other rules still apply.
        // A policy set before the adapter exists must therefore be applied again to gain that
        // permit.
        if (auto tun = win::findInterface(*p_.sys_, kTunName)) tunLuid = tun->luid;
    }
    return p_.killSwitch_.apply(policy, tunLuid);
}

// Not the same as applying an empty policy, which does nothing before the session exists; cleanup
// also removes what an earlier process left.
void WindowsPlatform::WfpFirewall::reset() { p_.killSwitch_.cleanup(); }

Result<std::unique_ptr<Process>> WindowsPlatform::startProcess(const ProcessStart& request) {
    auto p = win::startHidden(sys_, request);
    if (!p) return fail(p.error());
    // Ownership moves to the caller, as a pointer to the Process interface.
    return std::unique_ptr<Process>(std::move(*p));
}

Result<std::unique_ptr<RouteWatch>> WindowsPlatform::watchRouteChanges(std::function<void()> changed) {
    return win::watchRouteChanges(sys_, std::move(changed));
}

Result<GatewayInfo> WindowsPlatform::getPhysicalGateway(uint32_t tunIfIndex) {
    return win::getGatewayInfoNative(*sys_, tunIfIndex);
}

Error WindowsPlatform::nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                      uint32_t ifIndex, uint32_t metric) {
    return win::nativeAddRoute(*sys_, destination, prefixLength, nextHop, ifIndex, metric);
}

}  // namespace nuo::vpn
