#pragma once
// Whether a routing table sends IPv6 to the internet, read from the text of Linux's
// /proc/net/ipv6_route.
#include <string_view>

namespace nuo::app {

// True when a line is a route that covers all global unicast addresses (2000::/3: ::/0, 2000::/3
// or anything between) on a device other than loopback and not a reject route. The kernel puts
// its "unreachable" defaults on loopback with the reject flag; they let nothing out.
bool hasGlobalIPv6RouteIn(std::string_view ipv6RouteText);

}  // namespace nuo::app
