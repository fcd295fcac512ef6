#pragma once
// An in-memory platform that records every call and keeps a small model of the system: routes,
// kill switch, permits, and the adapters the tun2socks stand-in announces through marker files.
// Programs run for real (the stand-ins); killStrayProgram ends only programs this fake started,
// and who listens on a port is asked of the system for real.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vpn/platform.h"

namespace nuo::vpn::testing {

class FakePlatform : public Platform {
public:
    explicit FakePlatform(std::filesystem::path ifDir);

    // Behaviour, set before use.
    std::atomic<bool> admin{true};
    std::atomic<bool> interfaceUp{true};
    void setXrayMode(std::string mode);  // NUO_STANDIN_XRAY, "listen" at first
    void setTunMode(std::string mode);   // NUO_STANDIN_TUN, "up" at first
    // NUO_STANDIN_ANSWERS of the next Xray: how many tunnel checks it answers; -1 (at first) all.
    std::atomic<int> xrayAnswers{-1};
    std::string readyFile;            // NUO_STANDIN_READY
    Error startXrayError, startTunError, configureError, routesError, killSwitchError;
    Error portListenerError;  // what portListener answers in place of the system's answer
    Result<GatewayInfo> gatewayResult = GatewayInfo{"192.168.1.1", 7};
    std::atomic<bool> statsFail{false};
    std::atomic<int64_t> statsReceived{0}, statsSent{0};
    // Called inside configureTUNBatch (e.g. to hold a connect there).
    std::function<void()> onConfigure;
    // Called in the start of Xray before the program runs (e.g. to take its port first).
    std::function<void()> beforeXray;
    // Called inside the firewall's apply of a blocking policy before it takes effect (e.g. to
    // hold it there); killSwitchError is what such an apply answers.
    std::function<void()> onEnableKillSwitch;

    // What happened.
    std::vector<std::string> events();
    int count(const std::string& event);
    std::vector<ProcessStart> starts();
    std::vector<std::chrono::steady_clock::time_point> startTimes();  // when each start was asked for
    bool routesUp();
    bool killSwitchOn();    // the policy in force blocks
    bool permitsPresent();  // a policy of ours is in force
    NetworkPolicy policy();  // the one in force
    int liveProcesses();
    // Ends the programs of that file name this fake started, as a crash would.
    void crash(std::string_view fileName);

    std::string xrayFileName() const override { return "xray"; }
    std::string tun2socksFileName() const override { return "tun2socks"; }
    std::optional<ProgramUser> tunnelUser() const override { return ProgramUser{.uid = 4242, .gid = 4243}; }
    bool isAdmin() override;
    void cleanupStaleStateKeepingKillSwitch(const std::filesystem::path& toolDir, std::string_view tunGateway) override;
    // Logs "killStrayProgram <path>" and ends the programs this fake started from that path.
    Error killStrayProgram(const std::filesystem::path& executable) override;
    // The system's own answer (the Linux tables), logged as "portListener <port> <answer>".
    Result<PortListener> portListener(uint16_t port, const Process& owner) override;
    Error nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                            uint32_t ifIndex) override;
    Result<GatewayInfo> getGatewayInfoNative() override;
    bool isInterfaceUp(uint32_t ifIndex) override;
    bool interfaceExists(std::string_view name) override;
    Result<uint32_t> getInterfaceIndex(std::string_view name) override;
    Result<uint32_t> configureTUNBatch(std::string_view name, std::string_view address, std::string_view prefixLength,
                                       std::string_view gateway, const std::vector<std::string>& dnsServers) override;
    Error setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                           uint32_t tunIfIndex, std::string_view tunGateway) override;
    void removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                           uint32_t tunIfIndex, std::string_view tunGateway) override;
    void restoreDNS() override;
    Result<AdapterStats> getAdapterStats(std::string_view name) override;
    void flushDNSCache() override;
    // The firewall logs "firewall block SERVER" (a blocking policy with that server's permit),
    // "firewall permits" (the programs' permits alone), "firewall empty" and "firewall reset".
    Firewall& firewall() override { return firewall_; }
    Result<std::unique_ptr<Process>> startProcess(const ProcessStart& request) override;

    // Network changes. The watch logs "watchRouteChanges" when made and "stopRouteWatch" when
    // destroyed; routesChanged() calls the callback of the live watch, if any, on a thread of its own.
    Result<GatewayInfo> physicalGateway = GatewayInfo{"192.168.1.1", 7};
    void setAddRouteError(Error e);  // what nativeAddRoute answers
    // Called inside nativeAddRoute (e.g. to disconnect in the middle of a move).
    void setOnAddRoute(std::function<void()> hook);
    void setPhysicalGateway(Result<GatewayInfo> gw);
    void routesChanged();
    bool watching();
    Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::function<void()> changed) override;
    Result<GatewayInfo> getPhysicalGateway(uint32_t tunIfIndex) override;
    Error nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                         uint32_t ifIndex, uint32_t metric) override;

private:
    class FakeFirewall final : public Firewall {
    public:
        explicit FakeFirewall(FakePlatform& p) : p_(p) {}
        Error apply(const NetworkPolicy& policy) override;
        void reset() override;

    private:
        FakePlatform& p_;
    };
    class Watch;
    class Recorded;
    void log(std::string event);
    void endChildren(const std::function<bool(const ProcessStart&)>& which);

    std::filesystem::path ifDir_;
    std::mutex mu_;
    std::vector<std::string> events_;
    std::vector<ProcessStart> starts_;
    std::vector<std::chrono::steady_clock::time_point> startTimes_;
    std::vector<std::weak_ptr<Process>> children_;  // the real children, by their start below
    std::vector<ProcessStart> childStarts_;
    bool routes_ = false;
    NetworkPolicy policy_;
    FakeFirewall firewall_{*this};
    std::string xrayMode_ = "listen", tunMode_ = "up";
    std::function<void()> watchCallback_;
    std::function<void()> onAddRoute_;
    Error addRouteError_;
};

}  // namespace nuo::vpn::testing
