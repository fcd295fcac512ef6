/*
 * Converts IPv4 addresses between text and network-order in_addr, trying plain dotted form before
 * the IPv4-mapped one.
 */
#include "vpn/linux/addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace nuo::vpn::linuxsys {

std::optional<in_addr> parseIPv4(std::string_view text) {
    std::string s(text);
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return v4;
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        // The last four of the sixteen bytes are the IPv4 address, already in network order.
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return v4;
    }
    return std::nullopt;
}

std::string formatIPv4(in_addr addr) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

}  // namespace nuo::vpn::linuxsys
