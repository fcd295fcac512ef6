#pragma once
// The tunnel manager's platform on Linux: netlink for the adapter and routes, nftables for the
// kill switch, resolv.conf or systemd-resolved for DNS.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "vpn/linux/resolver.h"
#include "vpn/linux/tun2socks_traffic.h"
#include "vpn/platform.h"

namespace nuo::vpn {

struct LinuxPlatformOptions {
    linuxsys::ResolverPaths resolver;
    // The two programs run as this user, without capabilities; the kill switch permits its
    // traffic (meta skuid). Unset: the system user kTunnelUserName (vpn/linux/tunnel_user.h),
    // looked up when the platform is made; without one, no tunnel program starts.
    std::optional<ProgramUser> tunnelUser;
    // Empty (in-process tunnels): the kill switch's table belongs to this process, and the kernel
    // removes it when the process ends by any path, so a killed program leaves nothing behind.
    // Set (the tunnel service): the table outlives the process, so that a crash keeps the block,
    // and this file records the block it holds (vpn/linux/block_record.h), written before a
    // blocking policy and removed after one without a block, for the next start to take up.
    std::filesystem::path heldBlockRecord;
    // Told when the record could not be written or removed; null: nobody.
    std::function<void(std::string_view)> log;
};

class LinuxPlatform final : public Platform {
public:
    explicit LinuxPlatform(LinuxPlatformOptions options = {});

    std::string xrayFileName() const override { return "xray"; }
    std::string tun2socksFileName() const override { return "tun2socks"; }
    std::optional<ProgramUser> tunnelUser() const override { return options_.tunnelUser; }

    bool isAdmin() override;
    Error killStrayProgram(const std::filesystem::path& executable) override;
    // The listeners of the calling thread's network namespace, matched against the sockets of
    // `owner`.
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
    // For our adapter, the figures of the tun2socks this platform started, where it can read them.
    Result<AdapterStats> getAdapterStats(std::string_view name) override;
    void flushDNSCache() override;
    Firewall& firewall() override { return firewall_; }
    // Only as the tunnel user, who may open no file of ours: Xray reads its configuration from
    // standard input (-c stdin:); tun2socks gets the adapter made here (-device fd://3) and the
    // file for its traffic figures (-stats fd://4) as descriptors.
    Result<std::unique_ptr<Process>> startProcess(const ProcessStart& request) override;
    Result<std::string> describeRoutes() override;
    Result<std::string> describeKillSwitch() override;

    // Network changes while connected.
    Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::function<void()> changed) override;
    Result<GatewayInfo> getPhysicalGateway(uint32_t tunIfIndex) override;
    Error nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                         uint32_t ifIndex, uint32_t metric) override;

private:
    // Our nftables table; the tunnel programs are known by their user.
    class NftFirewall final : public Firewall {
    public:
        explicit NftFirewall(const LinuxPlatformOptions& options)
            : user_(options.tunnelUser ? std::optional<uid_t>(options.tunnelUser->uid) : std::nullopt),
              record_(options.heldBlockRecord),
              log_(options.log) {}
        Error apply(const NetworkPolicy& policy) override;
        void reset() override;

    private:
        void note(const Error& err) const;
        std::optional<uid_t> user_;
        std::filesystem::path record_;
        std::function<void(std::string_view)> log_;
    };

    LinuxPlatformOptions options_;
    NftFirewall firewall_{options_};
    linuxsys::ResolverConfig resolver_;
    linuxsys::Tun2socksTraffic traffic_;
};

}  // namespace nuo::vpn
