/*
 * Models the routes as a single up_ flag, a settable gateway and one slot for a change callback.
 * The batch calls turn the flag on and off, while single-route calls are logged and leave it
 * alone. watchRouteChanges() fills the slot and returns a Watch whose destruction empties it;
 * between the two, notifyChange() plays the part of the system reporting a change. mu_ guards this
 * state, and hooks and callbacks run outside it.
 */
#include "fake_routes.h"

#include <thread>

namespace nuo::vpn::testing {

namespace {

// "<what> <serverIP> <gateway> <gatewayIfIndex> <tunIfIndex> <tunGateway>", as both batches log.
std::string batchEvent(std::string_view what, std::string_view serverIP, std::string_view gateway,
                       uint32_t gatewayIfIndex, uint32_t tunIfIndex, std::string_view tunGateway) {
    return std::string(what) + " " + std::string(serverIP) + " " + std::string(gateway) + " " +
           std::to_string(gatewayIfIndex) + " " + std::to_string(tunIfIndex) + " " + std::string(tunGateway);
}

// "<destination>/<prefixLength> via <nextHop> if <ifIndex>", as both single-route calls log.
std::string routeText(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                      uint32_t ifIndex) {
    // to_string makes the 8-bit prefix a number, where a stream would print a character: "net",
    // 24, "gw" and 3 give "net/24 via gw if 3".
    return std::string(destination) + "/" + std::to_string(prefixLength) + " via " + std::string(nextHop) +
           " if " + std::to_string(ifIndex);
}

}  // namespace

class FakeRoutes::Watch final : public RouteWatch {
public:
    explicit Watch(FakeRoutes& owner) : owner_(owner) {}
    // Uses the owner's log and mutex, so a Watch has to be destroyed before its FakeRoutes.
    ~Watch() override {
        owner_.log_.add("stopRouteWatch");
        std::lock_guard lock(owner_.mu_);
        owner_.watchCallback_ = nullptr;
    }

private:
    FakeRoutes& owner_;
};

void FakeRoutes::setPhysicalGateway(Result<GatewayInfo> gw) {
    std::lock_guard lock(mu_);
    physicalGateway_ = std::move(gw);
}

void FakeRoutes::setAddRouteError(Error e) {
    std::lock_guard lock(mu_);
    addRouteError_ = std::move(e);
}

void FakeRoutes::setOnAddRoute(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onAddRoute_ = std::move(hook);
}

bool FakeRoutes::up() {
    std::lock_guard lock(mu_);
    return up_;
}

bool FakeRoutes::watching() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(watchCallback_);
}

void FakeRoutes::notifyChange() {
    std::function<void()> cb;
    {
        std::lock_guard lock(mu_);
        // Copied so that the callback runs without mu_; it may then ask this fake for the gateway,
        // which would deadlock under the lock. A copy taken just before the Watch ends is still
        // called.
        cb = watchCallback_;
    }
    // Runs on a thread other than the caller's, and the join means that the callback has finished
    // when notifyChange() returns. With no watch, nothing happens.
    if (cb) std::thread(cb).join();
}

Result<GatewayInfo> FakeRoutes::getGatewayInfoNative() {
    log_.add("getGatewayInfoNative");
    return gatewayResult;
}

Result<GatewayInfo> FakeRoutes::getPhysicalGateway(uint32_t tunIfIndex) {
    log_.add("getPhysicalGateway skipping " + std::to_string(tunIfIndex));
    std::lock_guard lock(mu_);
    return physicalGateway_;
}

Error FakeRoutes::nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                 uint32_t ifIndex, uint32_t metric) {
    log_.add("nativeAddRoute " + routeText(destination, prefixLength, nextHop, ifIndex) + " metric " +
             std::to_string(metric));
    std::function<void()> hook;
    // Read together with the hook and before it runs, so an error set from inside the hook applies
    // to the next call.
    Error answer;
    {
        std::lock_guard lock(mu_);
        hook = onAddRoute_;
        answer = addRouteError_;
    }
    if (hook) hook();
    return answer;
}

Error FakeRoutes::nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                    uint32_t ifIndex) {
    // Succeeds whatever the route, even one that was never added.
    log_.add("nativeDeleteRoute " + routeText(destination, prefixLength, nextHop, ifIndex));
    return {};
}

Error FakeRoutes::setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                   uint32_t tunIfIndex, std::string_view tunGateway) {
    log_.add(batchEvent("setupRoutesBatch", serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway));
    std::lock_guard lock(mu_);
    // Set whether or not setupError is set, so up() stays true after a failed setup until
    // removeRoutesBatch() is called.
    up_ = true;  // routes added before a failure stay
    return setupError;
}

void FakeRoutes::removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                   uint32_t tunIfIndex, std::string_view tunGateway) {
    log_.add(batchEvent("removeRoutesBatch", serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway));
    std::lock_guard lock(mu_);
    up_ = false;
}

Result<std::unique_ptr<RouteWatch>> FakeRoutes::watchRouteChanges(std::function<void()> changed) {
    log_.add("watchRouteChanges");
    std::lock_guard lock(mu_);
    // There is one slot, so a second registration replaces the first callback.
    watchCallback_ = std::move(changed);
    return std::unique_ptr<RouteWatch>(std::make_unique<Watch>(*this));
}

}  // namespace nuo::vpn::testing
