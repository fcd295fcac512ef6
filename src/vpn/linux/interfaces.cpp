/*
 * Answers questions about network interfaces by listing all links over a newly opened route socket
 * and searching the result. Nothing is cached, so each answer is a snapshot. The Result functions
 * pass on why a lookup failed; the bool ones fold a failed query into false.
 */
#include "vpn/linux/interfaces.h"

#include <strings.h>

#include <string>

#include "common/format.h"
#include "vpn/linux/netlink.h"

namespace nuo::vpn::linuxsys {
namespace {

Result<std::vector<LinkInfo>> allLinks() {
    auto sock = RouteSocket::open();
    if (!sock) return fail(sock.error());
    return sock->links();
}

Result<LinkInfo> findExact(std::string_view name) {
    auto links = allLinks();
    // Both failures, a listing that failed and a name not in it, end in the same wrapped message
    // and differ only in the cause.
    Error cause;
    if (!links) {
        cause = links.error();
    } else {
        for (const LinkInfo& l : *links) {
            if (l.name == name) return l;
        }
        cause = Error("no such network interface");
    }
    return fail(wrap("interface " + quote(name) + " not found: ", cause));
}

}  // namespace

Result<uint32_t> getInterfaceIndex(std::string_view name) {
    auto link = findExact(name);
    if (!link) return fail(link.error());
    return static_cast<uint32_t>(link->index);
}

Result<AdapterStats> getAdapterStats(std::string_view name) {
    if (name.empty()) return fail("empty adapter name");
    auto link = findExact(name);
    if (!link) return fail(link.error());
    return AdapterStats{static_cast<int64_t>(link->rxBytes), static_cast<int64_t>(link->txBytes)};
}

bool interfaceExists(std::string_view name) {
    auto links = allLinks();
    // False therefore doesn't prove that the name is free.
    if (!links) return false;
    // strcasecmp needs a terminated string, which a string_view doesn't promise.
    std::string wanted(name);
    for (const LinkInfo& l : *links) {
        if (strcasecmp(l.name.c_str(), wanted.c_str()) == 0) return true;
    }
    return false;
}

bool isInterfaceUp(uint32_t ifIndex) {
    auto links = allLinks();
    if (!links) return false;
    for (const LinkInfo& l : *links) {
        if (static_cast<uint32_t>(l.index) == ifIndex) return l.up;
    }
    return false;
}

}  // namespace nuo::vpn::linuxsys
