/*
 * Supplies the default answers of the route classes, which are errors, and ties the three bypass
 * operations to the shared route-set code. Those operations wrap this object's virtual add and
 * delete calls in small callables, so a subclass's overrides are what runs. With the default
 * nativeAddRoute, a move fails on the server route and restoring has no effect.
 */
#include "vpn/routes.h"

#include "vpn/route_set.h"

namespace nuo::vpn {

Result<std::unique_ptr<RouteWatch>> RouteWatcher::watchRouteChanges(std::function<void()>) {
    return fail("route changes cannot be watched on this system");
}

Result<GatewayInfo> Routes::getPhysicalGateway(uint32_t) {
    return fail("the physical gateway cannot be looked up on this system");
}

Error Routes::nativeAddRoute(std::string_view, uint8_t, std::string_view, uint32_t, uint32_t) {
    return Error("routes cannot be added on this system");
}

namespace {

// The platform's own route calls, in the form the shared route-set code takes them.
auto routeAdder(Routes& p) {
    // Captures the object by reference, so the callable must not outlive it; the members below use
    // it within a single call.
    return [&p](std::string_view dst, uint8_t prefix, std::string_view hop, uint32_t ifIndex, uint32_t metric) {
        return p.nativeAddRoute(dst, prefix, hop, ifIndex, metric);
    };
}

auto routeDeleter(Routes& p) {
    return [&p](std::string_view dst, uint8_t prefix, std::string_view hop, uint32_t ifIndex) {
        return p.nativeDeleteRoute(dst, prefix, hop, ifIndex);
    };
}

}  // namespace

Error Routes::moveBypassRoutes(std::string_view serverIP, const GatewayInfo& from, const GatewayInfo& to) {
    // The vpn:: qualifier is needed: inside the class the plain name finds this member, which
    // hides the free function.
    return vpn::moveBypassRoutes(routeAdder(*this), routeDeleter(*this), serverIP, from.IP, from.IfIndex, to.IP, to.IfIndex);
}

void Routes::restoreBypassRoutes(std::string_view serverIP, const GatewayInfo& gateway) {
    vpn::restoreBypassRoutes(routeAdder(*this), serverIP, gateway.IP, gateway.IfIndex);
}

void Routes::removeBypassRoutes(std::string_view serverIP, const GatewayInfo& gateway) {
    vpn::removeBypassRoutes(routeDeleter(*this), serverIP, gateway.IP, gateway.IfIndex);
}

Result<std::string> Routes::describeRoutes() { return fail("routes: not available on this system"); }

}  // namespace nuo::vpn
