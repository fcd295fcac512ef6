#pragma once
// The routing table and its watch: whether the tunnel's routes are up, the gateways the system
// answers, and the callback of the live watch. Every call is logged with its arguments; the watch
// logs "watchRouteChanges" when made and "stopRouteWatch" when destroyed.
#include <functional>
#include <memory>
#include <mutex>

#include "event_log.h"
#include "vpn/routes.h"

namespace nuo::vpn::testing {

class FakeRoutes final : public Routes, public RouteWatcher {
public:
    explicit FakeRoutes(EventLog& log) : log_(log) {}

    // Behaviour, set before use: what getGatewayInfoNative and setupRoutesBatch answer.
    Result<GatewayInfo> gatewayResult = GatewayInfo{"192.168.1.1", 7};
    Error setupError;
    // Behaviour that may change while connected.
    void setPhysicalGateway(Result<GatewayInfo> gw);  // what getPhysicalGateway answers
    void setAddRouteError(Error e);                   // what nativeAddRoute answers
    // Called inside nativeAddRoute (e.g. to disconnect in the middle of a move).
    void setOnAddRoute(std::function<void()> hook);

    bool up();  // the tunnel's routes, from setupRoutesBatch until removeRoutesBatch
    bool watching();
    // Calls the callback of the live watch, if any, on a thread of its own, as a change of the
    // system's routes would.
    void notifyChange();

    Result<GatewayInfo> getGatewayInfoNative() override;
    Result<GatewayInfo> getPhysicalGateway(uint32_t tunIfIndex) override;
    Error nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                         uint32_t ifIndex, uint32_t metric) override;
    Error nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                            uint32_t ifIndex) override;
    Error setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                           uint32_t tunIfIndex, std::string_view tunGateway) override;
    void removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                           uint32_t tunIfIndex, std::string_view tunGateway) override;
    Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::function<void()> changed) override;

private:
    class Watch;

    EventLog& log_;
    std::mutex mu_;
    bool up_ = false;
    Result<GatewayInfo> physicalGateway_ = GatewayInfo{"192.168.1.1", 7};
    Error addRouteError_;
    std::function<void()> onAddRoute_;
    std::function<void()> watchCallback_;
};

}  // namespace nuo::vpn::testing
