/*
 * Reads and changes the kernel's links, IPv4 addresses and IPv4 routes over one netlink socket,
 * which RouteSocket owns. A read fetches a whole libnl cache, copies what is wanted into plain
 * structs and frees the cache on return, so nothing handed out points into libnl. A change builds
 * a request object, sends it and turns libnl's negative code into an error text. Adding what is
 * already there and deleting a route already gone succeed, so those calls can be repeated.
 */
#include "vpn/linux/netlink.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <cstring>
#include <memory>
#include <utility>

namespace nuo::vpn::linuxsys {
namespace {

// These deleters release libnl objects on each return path. Freeing a cache also drops its
// references to the objects in it, so a pointer walked from a cache must not outlive its CachePtr.
struct CacheFree {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
// libnl counts references to addresses: put drops this holder's one, and the object stays while a
// route or request it was set on still holds it.
struct AddrPut {
    void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct LinkPut {
    void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct RoutePut {
    void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct RtAddrPut {
    void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
using CachePtr = std::unique_ptr<nl_cache, CacheFree>;
using AddrPtr = std::unique_ptr<nl_addr, AddrPut>;
using LinkPtr = std::unique_ptr<rtnl_link, LinkPut>;
using RoutePtr = std::unique_ptr<rtnl_route, RoutePut>;
using RtAddrPtr = std::unique_ptr<rtnl_addr, RtAddrPut>;

// Expects a libnl code, not an errno: the two number their errors differently.
Error nlError(std::string_view what, int err) {
    std::string text(what);
    text += " failed: ";
    text += nl_geterror(err);
    return Error(std::move(text));
}

// addr is in network order already and goes in as it stands. Null means the allocation failed,
// which the callers test before use.
AddrPtr ipv4Addr(in_addr addr, int prefixLen) {
    AddrPtr a(nl_addr_build(AF_INET, &addr, sizeof addr));
    if (a) nl_addr_set_prefixlen(a.get(), prefixLen);
    return a;
}

in_addr toInAddr(nl_addr* a) {
    in_addr out{};
    // Without the length test the copy could read past a shorter address. Null, another family or
    // another length gives 0.0.0.0.
    if (a != nullptr && nl_addr_get_family(a) == AF_INET && nl_addr_get_len(a) == sizeof out) {
        std::memcpy(&out, nl_addr_get_binary_addr(a), sizeof out);
    }
    return out;
}

// The part addRoute and deleteRoute share, so that both describe a route in the same terms. Null
// when an allocation failed.
RoutePtr routeRequest(in_addr dst, int prefixLen, in_addr gateway, int ifIndex) {
    RoutePtr route(rtnl_route_alloc());
    AddrPtr dstAddr = ipv4Addr(dst, prefixLen);
    AddrPtr gwAddr = ipv4Addr(gateway, 32);
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    if (!route || !dstAddr || !gwAddr || nh == nullptr) {
        // No smart pointer holds nh and the route does not own it yet, so it is freed by hand.
        if (nh != nullptr) rtnl_route_nh_free(nh);
        return nullptr;
    }
    rtnl_route_set_family(route.get(), AF_INET);
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    // The route and the next hop take references of their own, so dstAddr and gwAddr can be
    // released at return.
    rtnl_route_set_dst(route.get(), dstAddr.get());
    rtnl_route_nh_set_gateway(nh, gwAddr.get());
    if (ifIndex > 0) rtnl_route_nh_set_ifindex(nh, ifIndex);
    rtnl_route_add_nexthop(route.get(), nh);  // the route owns nh from here on
    return route;
}

}  // namespace

Result<RouteSocket> RouteSocket::open() {
    nl_sock* sock = nl_socket_alloc();
    if (sock == nullptr) return fail("netlink socket: out of memory");
    if (int err = nl_connect(sock, NETLINK_ROUTE); err < 0) {
        // No RouteSocket owns the socket yet, so no destructor would free it.
        nl_socket_free(sock);
        return fail(nlError("netlink connect", err));
    }
    return RouteSocket(sock);
}

// The source is left with null, so the socket is freed once; after that the source can only be
// destroyed or assigned to.
RouteSocket::RouteSocket(RouteSocket&& other) noexcept : sock_(std::exchange(other.sock_, nullptr)) {}

RouteSocket& RouteSocket::operator=(RouteSocket&& other) noexcept {
    // Without this test a self-move would free the socket and go on holding its pointer.
    if (this != &other) {
        if (sock_ != nullptr) nl_socket_free(sock_);
        sock_ = std::exchange(other.sock_, nullptr);
    }
    return *this;
}

RouteSocket::~RouteSocket() {
    if (sock_ != nullptr) nl_socket_free(sock_);
}

Result<std::vector<LinkInfo>> RouteSocket::links() {
    nl_cache* raw = nullptr;
    if (int err = rtnl_link_alloc_cache(sock_, AF_UNSPEC, &raw); err < 0) return fail(nlError("RTM_GETLINK", err));
    CachePtr cache(raw);
    std::vector<LinkInfo> out;
    for (nl_object* o = nl_cache_get_first(raw); o != nullptr; o = nl_cache_get_next(o)) {
        // A cache lists generic objects; one filled by rtnl_link_alloc_cache holds links, which
        // makes the cast valid.
        auto* link = reinterpret_cast<rtnl_link*>(o);
        LinkInfo info;
        info.index = rtnl_link_get_ifindex(link);
        const char* name = rtnl_link_get_name(link);
        info.name = name != nullptr ? name : "";
        unsigned flags = rtnl_link_get_flags(link);
        // An interface switched on but without a carrier has IFF_UP and not IFF_RUNNING, and
        // counts as down.
        info.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
        info.rxBytes = rtnl_link_get_stat(link, RTNL_LINK_RX_BYTES);
        info.txBytes = rtnl_link_get_stat(link, RTNL_LINK_TX_BYTES);
        out.push_back(std::move(info));
    }
    return out;
}

Error RouteSocket::setLinkUp(int ifIndex) {
    rtnl_link* raw = nullptr;
    // The link is looked up by index, hence no name; an unknown index fails here, before a change
    // is sent.
    if (int err = rtnl_link_get_kernel(sock_, ifIndex, nullptr, &raw); err < 0) return nlError("RTM_GETLINK", err);
    LinkPtr current(raw);
    LinkPtr change(rtnl_link_alloc());
    if (!change) return Error("RTM_NEWLINK failed: out of memory");
    // The change carries this one flag, so the link's other flags stay as they are.
    rtnl_link_set_flags(change.get(), IFF_UP);
    if (int err = rtnl_link_change(sock_, current.get(), change.get(), 0); err < 0) return nlError("RTM_NEWLINK", err);
    return {};
}

Error RouteSocket::addAddress(int ifIndex, in_addr addr, int prefixLen) {
    RtAddrPtr req(rtnl_addr_alloc());
    AddrPtr local = ipv4Addr(addr, prefixLen);
    if (!req || !local) return Error("RTM_NEWADDR failed: out of memory");
    rtnl_addr_set_ifindex(req.get(), ifIndex);
    rtnl_addr_set_family(req.get(), AF_INET);
    rtnl_addr_set_local(req.get(), local.get());
    rtnl_addr_set_prefixlen(req.get(), prefixLen);
    int err = rtnl_addr_add(sock_, req.get(), 0);
    if (err < 0 && err != -NLE_EXIST) return nlError("RTM_NEWADDR", err);
    return {};
}

Result<std::vector<RouteInfo>> RouteSocket::mainRoutes() {
    nl_cache* raw = nullptr;
    if (int err = rtnl_route_alloc_cache(sock_, AF_INET, 0, &raw); err < 0) return fail(nlError("RTM_GETROUTE", err));
    CachePtr cache(raw);
    std::vector<RouteInfo> out;
    for (nl_object* o = nl_cache_get_first(raw); o != nullptr; o = nl_cache_get_next(o)) {
        auto* route = reinterpret_cast<rtnl_route*>(o);
        if (rtnl_route_get_family(route) != AF_INET || rtnl_route_get_table(route) != RT_TABLE_MAIN) continue;
        RouteInfo info;
        nl_addr* dst = rtnl_route_get_dst(route);
        info.dst = toInAddr(dst);
        info.prefixLen = dst != nullptr ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
        info.metric = rtnl_route_get_priority(route);
        // Of a multipath route only the first next hop is reported. A route without one keeps
        // ifIndex 0 and no gateway.
        if (rtnl_route_get_nnexthops(route) > 0) {
            rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
            info.ifIndex = rtnl_route_nh_get_ifindex(nh);
            if (nl_addr* gw = rtnl_route_nh_get_gateway(nh); gw != nullptr && nl_addr_get_family(gw) == AF_INET) {
                info.gateway = toInAddr(gw);
            }
        }
        out.push_back(info);
    }
    return out;
}

Error RouteSocket::addRoute(in_addr dst, int prefixLen, in_addr gateway, int ifIndex, std::uint32_t metric) {
    RoutePtr route = routeRequest(dst, prefixLen, gateway, ifIndex);
    if (!route) return Error("RTM_NEWROUTE failed: out of memory");
    rtnl_route_set_priority(route.get(), metric);
    // Universe is the scope for destinations beyond a gateway.
    rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    int err = rtnl_route_add(sock_, route.get(), 0);
    if (err < 0 && err != -NLE_EXIST) return nlError("RTM_NEWROUTE", err);
    return {};
}

Error RouteSocket::deleteRoute(in_addr dst, int prefixLen, in_addr gateway, int ifIndex) {
    RoutePtr route = routeRequest(dst, prefixLen, gateway, ifIndex);
    if (!route) return Error("RTM_DELROUTE failed: out of memory");
    // No metric is set either, so the route is matched by destination, gateway and, if given,
    // interface.
    rtnl_route_set_scope(route.get(), RT_SCOPE_NOWHERE);  // any scope
    rtnl_route_set_protocol(route.get(), 0);              // any origin
    int err = rtnl_route_delete(sock_, route.get(), 0);
    if (err < 0 && err != -NLE_OBJ_NOTFOUND) return nlError("RTM_DELROUTE", err);
    return {};
}

}  // namespace nuo::vpn::linuxsys
