/*
 * Joins the separate fakes into one platform object by forwarding calls to them. A call from the
 * manager goes to the fake of its concern, which usually logs it, then answers from values a test
 * has set or from state it keeps. The fakes share the log declared here, and the programs also
 * share the adapter fake, since an adapter disappears with its program.
 */
#pragma once
// The platform of the manager's tests, made of one fake per concern that share one event log:
// the programs, the adapter, the routes with their watch, the resolvers and the firewall. A test
// arranges and reads each concern through its fake (fake->routes().up(), fake->firewall()...),
// and the order of calls across them through events().
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "fake_adapter.h"
#include "fake_dns.h"
#include "fake_firewall.h"
#include "fake_processes.h"
#include "fake_routes.h"
#include "vpn/platform.h"

namespace nuo::vpn::testing {

// Must outlive the processes and route watches it hands out, because both keep references to its
// members.
class FakePlatform : public Platform {
public:
    // The tun2socks stand-in announces its adapters in `ifDir`.
    explicit FakePlatform(std::filesystem::path ifDir) : adapter_(log_, std::move(ifDir)) {}

    // Atomic, so a test may change it while another thread asks.
    std::atomic<bool> admin{true};  // what isAdmin answers

    // These accessors return references to members, valid as long as the platform itself.
    FakeProcesses& processes() { return processes_; }
    FakeAdapter& adapter() { return adapter_; }
    FakeRoutes& routes() { return routes_; }
    FakeDns& dns() { return dns_; }
    // Narrows the return type of the base's function, so one accessor serves the manager and gives
    // tests the fake's own readers.
    FakeFirewall& firewall() override { return firewall_; }

    // Every call of every concern, in order.
    std::vector<std::string> events() { return log_.events(); }
    // Matches the whole event text, arguments included: "start xray" is counted, "start" alone
    // finds nothing.
    int count(const std::string& event) { return log_.count(event); }

    bool isAdmin() override;
    // Adds its own entry, then runs the base class's cleanup.
    void cleanupStaleStateKeepingKillSwitch(const std::filesystem::path& toolDir, std::string_view tunGateway) override;

    // The concerns' own calls, each answered by its fake.
    std::string xrayFileName() const override { return processes_.xrayFileName(); }
    // startProcess recognises the programs by these file names, so both places have to agree.
    std::string tun2socksFileName() const override { return processes_.tun2socksFileName(); }
    std::optional<ProgramUser> tunnelUser() const override { return processes_.tunnelUser(); }
    // The process returned logs to log_ and tells adapter_ when its program has ended.
    Result<std::unique_ptr<Process>> startProcess(const ProcessStart& request) override {
        return processes_.startProcess(request);
    }
    Error killStrayProgram(const std::filesystem::path& executable) override {
        return processes_.killStrayProgram(executable);
    }
    // Not logged, unlike starts and kills.
    Result<PortListener> portListener(uint16_t port, const Process& owner) override {
        return processes_.portListener(port, owner);
    }

    // The three lookups on this and the next lines leave no entry in the log.
    bool interfaceExists(std::string_view name) override { return adapter_.interfaceExists(name); }
    Result<uint32_t> getInterfaceIndex(std::string_view name) override { return adapter_.getInterfaceIndex(name); }
    bool isInterfaceUp(uint32_t ifIndex) override { return adapter_.isInterfaceUp(ifIndex); }
    Result<uint32_t> configureTUNBatch(std::string_view name, std::string_view address, std::string_view prefixLength,
                                       std::string_view gateway, const std::vector<std::string>& dnsServers) override {
        return adapter_.configureTUNBatch(name, address, prefixLength, gateway, dnsServers);
    }
    Result<AdapterStats> getAdapterStats(std::string_view name) override { return adapter_.getAdapterStats(name); }

    Result<GatewayInfo> getGatewayInfoNative() override { return routes_.getGatewayInfoNative(); }
    // tunIfIndex is logged but does not choose the answer, which is whatever gateway the test has
    // set.
    Result<GatewayInfo> getPhysicalGateway(uint32_t tunIfIndex) override {
        return routes_.getPhysicalGateway(tunIfIndex);
    }
    Error nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                         uint32_t ifIndex, uint32_t metric) override {
        return routes_.nativeAddRoute(destination, prefixLength, nextHop, ifIndex, metric);
    }
    Error nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                            uint32_t ifIndex) override {
        return routes_.nativeDeleteRoute(destination, prefixLength, nextHop, ifIndex);
    }
    // Leaves the routes marked as up even when it answers with an error, so a caller has to remove
    // them in that case too.
    Error setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                           uint32_t tunIfIndex, std::string_view tunGateway) override {
        return routes_.setupRoutesBatch(serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
    }
    void removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                           uint32_t tunIfIndex, std::string_view tunGateway) override {
        routes_.removeRoutesBatch(serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
    }
    // Destroying the returned watch stops the notifications and logs that it did.
    Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::function<void()> changed) override {
        return routes_.watchRouteChanges(std::move(changed));
    }

    void flushDNSCache() override { dns_.flushDNSCache(); }
    void restoreDNS() override { dns_.restoreDNS(); }

private:
    // Declared first because the fakes below keep references to it: members are built in this
    // order and destroyed in reverse.
    EventLog log_;
    FakeAdapter adapter_;
    // Takes adapter_ by reference as well, so it has to stay below it.
    FakeProcesses processes_{log_, adapter_};
    FakeRoutes routes_{log_};
    FakeDns dns_{log_};
    FakeFirewall firewall_{log_};
};

}  // namespace nuo::vpn::testing
