/*
 * Renders the main routing table as text, one line per route, and passes the kill switch's listing
 * through unchanged. Routes carry only an interface index, so a second query on the same socket
 * supplies the names.
 */
#include "vpn/linux/describe.h"

#include <map>

#include "vpn/linux/addr.h"
#include "vpn/linux/killswitch.h"
#include "vpn/linux/netlink.h"

namespace nuo::vpn::linuxsys {

Result<std::string> describeRoutes() {
    auto sock = RouteSocket::open();
    if (!sock) return fail(sock.error());
    auto routes = sock->mainRoutes();
    if (!routes) return fail(routes.error());
    std::map<int, std::string> names;
    if (auto links = sock->links()) {
        for (const LinkInfo& l : *links) names[l.index] = l.name;
    }
    std::string out;
    for (const RouteInfo& r : *routes) {
        out += formatIPv4(r.dst) + "/" + std::to_string(r.prefixLen);
        if (r.gateway) out += " via " + formatIPv4(*r.gateway);
        auto name = names.find(r.ifIndex);
        out += " dev " + (name != names.end() ? name->second : "#" + std::to_string(r.ifIndex));
        out += " metric " + std::to_string(r.metric) + "\n";
    }
    if (out.empty()) out = "(no IPv4 routes in the main table)\n";
    return out;
}

Result<std::string> describeKillSwitch() { return nftListKillSwitch(); }

}  // namespace nuo::vpn::linuxsys
