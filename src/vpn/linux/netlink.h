#pragma once
// Route-netlink access through libnl-route-3: links, IPv4 addresses and IPv4 routes of the
// network namespace the calling thread runs in.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

struct nl_sock;

namespace nuo::vpn::linuxsys {

struct LinkInfo {
    int index = 0;
    std::string name;
    bool up = false;  // administratively up and operational
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
};

struct RouteInfo {
    in_addr dst{};
    int prefixLen = 0;
    std::optional<in_addr> gateway;  // none for on-link routes
    int ifIndex = 0;
    std::uint32_t metric = 0;
};

// One route-netlink socket; closed with the object.
class RouteSocket {
public:
    static Result<RouteSocket> open();
    RouteSocket(RouteSocket&& other) noexcept;
    RouteSocket& operator=(RouteSocket&& other) noexcept;
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;
    ~RouteSocket();

    Result<std::vector<LinkInfo>> links();
    // Sets IFF_UP on the link.
    Error setLinkUp(int ifIndex);
    // An address that exists already counts as added.
    Error addAddress(int ifIndex, in_addr addr, int prefixLen);
    // IPv4 routes of the main table, in the kernel's order.
    Result<std::vector<RouteInfo>> mainRoutes();
    // An identical route that exists already counts as added.
    Error addRoute(in_addr dst, int prefixLen, in_addr gateway, int ifIndex, std::uint32_t metric);
    // ifIndex 0 matches any interface; a missing route counts as deleted.
    Error deleteRoute(in_addr dst, int prefixLen, in_addr gateway, int ifIndex);

private:
    explicit RouteSocket(nl_sock* sock) : sock_(sock) {}
    nl_sock* sock_ = nullptr;
};

}  // namespace nuo::vpn::linuxsys
