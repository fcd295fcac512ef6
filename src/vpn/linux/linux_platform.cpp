#include "vpn/linux/linux_platform.h"

#include <sys/capability.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "common/linux/tun_adapter.h"
#include "common/linux/unique_fd.h"
#include "vpn/linux/block_record.h"
#include "vpn/linux/describe.h"
#include "vpn/linux/interfaces.h"
#include "vpn/linux/killswitch.h"
#include "vpn/linux/listeners.h"
#include "vpn/linux/process.h"
#include "vpn/linux/route_watch.h"
#include "vpn/linux/routes.h"
#include "vpn/linux/tunconfig.h"
#include "vpn/linux/tunnel_user.h"

namespace nuo::vpn {
namespace {

LinuxPlatformOptions withTunnelUser(LinuxPlatformOptions options) {
    if (!options.tunnelUser) options.tunnelUser = findTunnelUser();
    return options;
}

// The value after option `name` in a command line, if any.
std::string* optionValue(std::vector<std::string>& args, std::string_view name) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return &args[i + 1];
    }
    return nullptr;
}

}  // namespace

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options)
    : options_(withTunnelUser(std::move(options))), resolver_(options_.resolver) {}

bool LinuxPlatform::isAdmin() {
    if (geteuid() == 0) return true;
    cap_t caps = cap_get_proc();
    if (caps == nullptr) return false;
    cap_flag_value_t value = CAP_CLEAR;
    bool ok = cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &value) == 0 && value == CAP_SET;
    cap_free(caps);
    return ok;
}

Error LinuxPlatform::killStrayProgram(const std::filesystem::path& executable) {
    // Without the programs' user no program of ours can have run.
    if (!options_.tunnelUser) return {};
    return linuxsys::killStrayProgram(executable, options_.tunnelUser->uid);
}

Result<PortListener> LinuxPlatform::portListener(uint16_t port, const Process& owner) {
    return linuxsys::portListener(port, static_cast<pid_t>(owner.processId()));
}

Error LinuxPlatform::nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                       uint32_t ifIndex) {
    return linuxsys::nativeDeleteRoute(destination, prefixLength, nextHop, ifIndex);
}

Result<GatewayInfo> LinuxPlatform::getGatewayInfoNative() { return linuxsys::getGatewayInfoNative(); }

bool LinuxPlatform::isInterfaceUp(uint32_t ifIndex) { return linuxsys::isInterfaceUp(ifIndex); }

bool LinuxPlatform::interfaceExists(std::string_view name) { return linuxsys::interfaceExists(name); }

Result<uint32_t> LinuxPlatform::getInterfaceIndex(std::string_view name) {
    if (name.empty()) return fail("empty adapter name");
    return linuxsys::getInterfaceIndex(name);
}

Result<uint32_t> LinuxPlatform::configureTUNBatch(std::string_view name, std::string_view address,
                                                  std::string_view prefixLength, std::string_view gateway,
                                                  const std::vector<std::string>& dnsServers) {
    return linuxsys::configureTUNBatch(name, address, prefixLength, gateway, dnsServers, resolver_);
}

Error LinuxPlatform::setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                      uint32_t tunIfIndex, std::string_view tunGateway) {
    return linuxsys::setupRoutesBatch(serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
}

void LinuxPlatform::removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                      uint32_t tunIfIndex, std::string_view tunGateway) {
    linuxsys::removeRoutes(serverIP, gateway, gatewayIfIndex, tunIfIndex, tunGateway);
}

void LinuxPlatform::restoreDNS() { resolver_.restore(); }

Result<AdapterStats> LinuxPlatform::getAdapterStats(std::string_view name) {
    if (name == kTunName) {
        if (auto figures = traffic_.read()) return *figures;
    }
    return linuxsys::getAdapterStats(name);
}

void LinuxPlatform::flushDNSCache() { resolver_.flush(); }

Error LinuxPlatform::NftFirewall::apply(const NetworkPolicy& policy) {
    if (record_.empty()) return linuxsys::nftApplyPolicy(policy, user_, kTunName);
    // The record goes before a block and after its end: a crash in between restores a block that
    // was not needed, and never leaves one that nobody knows of. A record that cannot be written
    // does not hold the block back.
    // Only the kill switch's block is held across a crash, not the IPv6 rules of any tunnel.
    const bool blocks = policy.blocksAllIPv4();
    if (blocks) note(linuxsys::writeBlockRecord(record_, policy.permittedServer()));
    Error err = linuxsys::nftApplyPolicy(policy, user_, kTunName, linuxsys::TableLifetime::beyondProcess);
    // A refused policy left the table as it was, block and all.
    if (!err && !blocks) note(linuxsys::removeBlockRecord(record_));
    return err;
}

void LinuxPlatform::NftFirewall::reset() {
    if (record_.empty()) return linuxsys::nftCleanup();
    (void)apply(NetworkPolicy{});
}

void LinuxPlatform::NftFirewall::note(const Error& err) const {
    if (err && log_) log_("kill-switch record: " + err.text());
}

Result<std::unique_ptr<Process>> LinuxPlatform::startProcess(const ProcessStart& request) {
    // Never as ourselves: the programs parse what the network sends.
    if (!request.user)
        return fail("the tunnel programs' user " + std::string(kTunnelUserName) +
                    " does not exist (the package makes it)");
    // Their user may open no file of ours: what they need is handed to them.
    ProcessStart start = request;
    linuxsys::ChildIo io;
    UniqueFd adapter;
    const auto program = std::filesystem::path(request.path).filename();
    if (program == xrayFileName()) {
        if (std::string* config = optionValue(start.args, "-c")) {
            std::ifstream in(*config, std::ios::binary);
            std::ostringstream text;
            if (!(text << in.rdbuf())) return fail("read " + *config);
            io.input = text.str();
            *config = "stdin:";
        }
    } else if (program == tun2socksFileName()) {
        // tun2socks has no right to make the adapter: it is made here and handed over. It goes
        // when tun2socks ends, the only holder once our copy is closed below.
        std::string* device = optionValue(start.args, "-device");
        if (device != nullptr && device->starts_with("tun://")) {
            // A refused MTU leaves the system's default. tun2socks finds the header on the descriptor.
            auto made = createTunAdapter(device->substr(6), TunFrames::offloadHeader);
            if (!made) return fail(made.error());
            adapter.reset(made->fd.release());
            io.handOver.push_back(adapter.get());
            *device = "fd://3";
        }
        // Without the figures the status shows the adapter's counters.
        if (auto figures = traffic_.prepare()) {
            io.handOver.push_back(*figures);
            start.args.insert(start.args.end(), {"-stats", "fd://" + std::to_string(2 + io.handOver.size())});
        }
    }
    auto child = linuxsys::startChild(start, io);
    if (!child) return fail(child.error());
    return std::unique_ptr<Process>(std::move(*child));
}

Result<std::unique_ptr<RouteWatch>> LinuxPlatform::watchRouteChanges(std::function<void()> changed) {
    return linuxsys::watchRouteChanges(std::move(changed));
}

Result<GatewayInfo> LinuxPlatform::getPhysicalGateway(uint32_t tunIfIndex) {
    return linuxsys::getGatewayInfoNative(tunIfIndex);
}

Error LinuxPlatform::nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                    uint32_t ifIndex, uint32_t metric) {
    return linuxsys::nativeAddRoute(destination, prefixLength, nextHop, ifIndex, metric);
}

Result<std::string> LinuxPlatform::describeRoutes() { return linuxsys::describeRoutes(); }

Result<std::string> LinuxPlatform::describeKillSwitch() { return linuxsys::describeKillSwitch(); }

}  // namespace nuo::vpn
