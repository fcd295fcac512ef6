#pragma once
// The tunnel manager's platform on Windows: IP Helper for the adapter and routes, netsh for the
// adapter's DNS servers and IPv6, WFP for the kill switch, Toolhelp and CreateProcessW for the
// programs. Every system call goes through the table, so the same object runs over a recording
// table in tests. One per process: it holds the process's one WFP session.
#include <memory>

#include "vpn/platform.h"
#include "vpn/windows/adapter.h"
#include "vpn/windows/syscalls.h"
#include "vpn/windows/wfp.h"

namespace nuo::vpn {

class WindowsPlatform final : public Platform {
public:
    explicit WindowsPlatform(std::shared_ptr<const win::SystemCalls> sys);

    std::string xrayFileName() const override { return "xray.exe"; }
    std::string tun2socksFileName() const override { return "tun2socks.exe"; }
    std::optional<ProgramUser> tunnelUser() const override { return std::nullopt; }

    bool isAdmin() override;
    // By file name, as Toolhelp lists the processes.
    Error killStrayProgram(const std::filesystem::path& executable) override;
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
    Result<AdapterStats> getAdapterStats(std::string_view name) override;
    void flushDNSCache() override;
    Firewall& firewall() override { return firewall_; }
    Result<std::unique_ptr<Process>> startProcess(const ProcessStart& request) override;
    Result<std::string> describeRoutes() override;
    Result<std::string> describeKillSwitch() override;

    // Network changes while connected.
    Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::function<void()> changed) override;
    Result<GatewayInfo> getPhysicalGateway(uint32_t tunIfIndex) override;
    Error nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                         uint32_t ifIndex, uint32_t metric) override;

private:
    std::shared_ptr<const win::SystemCalls> sys_;
    win::Adapter adapter_;
    win::KillSwitch killSwitch_;

    // The filters of our WFP sublayer; the adapter is known by its LUID, looked up per policy.
    class WfpFirewall final : public Firewall {
    public:
        explicit WfpFirewall(WindowsPlatform& p) : p_(p) {}
        Error apply(const NetworkPolicy& policy) override;
        void reset() override;

    private:
        WindowsPlatform& p_;
    };
    WfpFirewall firewall_{*this};
};

}  // namespace nuo::vpn
