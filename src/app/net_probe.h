#pragma once
// The few socket-level questions the leak test asks the system; each system has its own file.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nuo::app {

// The source address the routing picks for a datagram to address:port, found by connecting a UDP
// socket and reading its own address: nothing is sent. "" when there is no route or the address
// is not a numeric IPv4 or IPv6 address (a zone, "fe80::1%eth0", is kept).
std::string routeSourceAddress(const std::string& address, std::uint16_t port);

// True when a TCP connection to host:port (a numeric address) is made within `timeout`; the
// connection is closed at once.
bool tcpConnects(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// True when the system has a route that would carry IPv6 to the internet. On Linux from
// /proc/net/ipv6_route; Windows does not ask its routing table here and always answers false, so
// its report goes by the IPv6 probe alone.
bool hasGlobalIPv6Route();

// The resolvers the system asks: on Linux the nameservers of /etc/resolv.conf, on Windows the DNS
// servers of the adapters that are up.
std::vector<std::string> systemResolverAddresses();

}  // namespace nuo::app
