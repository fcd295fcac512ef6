// Reading a global IPv6 route from /proc/net/ipv6_route.
#include <string>

#include <gtest/gtest.h>

#include "app/ipv6_routes.h"

namespace nuo::app {
namespace {

// A machine with a unique-local network and no way out: its own prefixes, the link, loopback,
// multicast and the kernel's unreachable default on loopback.
constexpr const char* kNoWayOut = R"(fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0
fe800000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 00000002 00000000 00000001     eth0
00000000000000000000000000000001 80 00000000000000000000000000000000 00 00000000000000000000000000000000 00000000 00000004 00000000 80200001       lo
fd000000000000000000000000000002 80 00000000000000000000000000000000 00 00000000000000000000000000000000 00000000 00000004 00000000 80200001     eth0
ff000000000000000000000000000000 08 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 00000003 00000000 00000001     eth0
00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo
)";

// Builds one line in the kernel's layout: destination and prefix length, source and its length,
// next hop, metric, reference count, use count, flags and device. Numbers are hexadecimal without
// a prefix, so length "80" would mean 128. The closing newline lets the line be appended to the
// table above.
std::string route(const char* destination, const char* length, const char* flags, const char* device) {
    return std::string(destination) + " " + length + " 00000000000000000000000000000000 00 " +
           "fe800000000000000000000000000001 00000400 00000001 00000000 " + flags + "     " + device + "\n";
}

constexpr const char* kZero = "00000000000000000000000000000000";

// Global unicast is 2000::/3, the addresses from 2000 to 3fff. ::/1 reaches up to 7fff and so
// holds all of it, 8000::/1 holds none of it, and 2000::/4 ends at 2fff and holds only half. In
// flags 00000201 the 200 marks a reject route, so that default leads nowhere even though it is up.
TEST(GlobalIPv6Route, FromTheRouteTable) {
    struct Case {
        const char* name;
        std::string extra;
        bool want;
    } cases[] = {
        {"no way out", "", false},
        {"default via the router", route(kZero, "00", "00000003", "eth0"), true},
        {"global unicast into a tunnel", route("20000000000000000000000000000000", "03", "00000001", "wg0"), true},
        {"half of everything, holding all global addresses", route(kZero, "01", "00000001", "wg0"), true},
        {"the other half", route("80000000000000000000000000000000", "01", "00000001", "wg0"), false},
        {"half of global unicast", route("20000000000000000000000000000000", "04", "00000001", "wg0"), false},
        {"a default on loopback", route(kZero, "00", "00000001", "lo"), false},
        {"a reject default on a link", route(kZero, "00", "00000201", "eth0"), false},
        {"a line cut short", std::string(kZero) + " 00 " + kZero + "\n", false},
    };
    // The base table alone gives false, as the first case shows, so a true can only come from the
    // added line.
    for (const auto& c : cases) EXPECT_EQ(hasGlobalIPv6RouteIn(kNoWayOut + c.extra), c.want) << c.name;
    EXPECT_FALSE(hasGlobalIPv6RouteIn("")) << "no IPv6 in the kernel: no file";
}

}  // namespace
}  // namespace nuo::app
