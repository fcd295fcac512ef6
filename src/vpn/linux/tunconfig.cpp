/*
 * Makes the tunnel adapter usable: configureTUNBatch looks up its index, then raises the link,
 * sets the address, replaces the default route, turns IPv6 off and hands over the resolvers. A
 * failed lookup, address, gateway check or route addition ends the run with an error, and steps
 * already done stay in place. The results of the other steps are dropped.
 */
#include "vpn/linux/tunconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "vpn/linux/addr.h"
#include "vpn/linux/interfaces.h"
#include "vpn/linux/netlink.h"
#include "vpn/linux/routes.h"
#include "vpn/netaddr.h"

namespace nuo::vpn::linuxsys {
namespace {

constexpr int kAddressAttempts = 6;
constexpr std::chrono::milliseconds kAddressRetryPause{500};

// The sysctl file belongs to the network namespace of the thread that opens it.
void disableIPv6(std::string_view name) {
    // The name becomes one component of the path below, so a slash or a dot name, which would lead
    // to another file, is turned away.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return;
    const std::string path = "/proc/sys/net/ipv6/conf/" + std::string(name) + "/disable_ipv6";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, "1\n", 2);
    close(fd);
}

Error bringUp(uint32_t ifIndex) {
    auto sock = RouteSocket::open();
    if (!sock) return sock.error();
    return sock->setLinkUp(static_cast<int>(ifIndex));
}

}  // namespace

Error setTUNAddress(uint32_t ifIndex, std::string_view address, uint8_t prefixLength) {
    auto ip = parseIPv4(address);
    if (!ip) return Error("invalid IP: " + std::string(address));
    Error last;
    for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
        // Pauses fall only between attempts: six attempts sleep at most 5 x 500 ms = 2.5 s.
        // Malformed text has already failed above without any wait.
        if (attempt > 0) std::this_thread::sleep_for(kAddressRetryPause);
        auto sock = RouteSocket::open();
        if (!sock) {
            last = sock.error();
            continue;
        }
        last = sock->addAddress(static_cast<int>(ifIndex), *ip, prefixLength);
        if (!last) return {};
    }
    return last;
}

Result<uint32_t> configureTUNBatch(std::string_view name, std::string_view address, std::string_view prefixLength,
                                   std::string_view gateway, const std::vector<std::string>& dnsServers,
                                   ResolverConfig& resolver) {
    auto index = getInterfaceIndex(name);
    if (!index) return fail(wrap("get interface index: ", index.error()));
    uint8_t prefix = parsePrefixLength(prefixLength);
    // tun2socks leaves the device down; Linux refuses routes through a link that is down.
    (void)bringUp(*index);
    if (Error e = setTUNAddress(*index, address, prefix)) return fail(wrap("set IP address: ", e));
    if (!isIPAddress(gateway)) return fail("invalid gateway IP: " + std::string(gateway));
    (void)nativeDeleteRoute("0.0.0.0", 0, gateway, *index);
    // Prefix length 0 matches every IPv4 destination, and metric 0 is preferred over default
    // routes with a higher metric.
    if (Error e = nativeAddRoute("0.0.0.0", 0, gateway, *index, 0)) return fail(wrap("add default route: ", e));
    disableIPv6(name);
    (void)resolver.setDNSServers(name, dnsServers);
    return *index;
}

}  // namespace nuo::vpn::linuxsys
