// The leak test's socket probes on loopback, with this system's sockets (also under Wine).
#include <gtest/gtest.h>

#include "app/net_probe.h"
#include "loopback_listener.h"
#include "vpn/netaddr.h"

namespace nuo::app {
namespace {

using std::chrono::milliseconds;

// routeSourceAddress and tcpConnects take literal addresses and look nothing up; even "localhost"
// fails with the listener still open.
TEST(NetProbe, RouteSourceAndTcpConnect) {
    EXPECT_EQ(routeSourceAddress("127.0.0.1", 53), "127.0.0.1");
    EXPECT_EQ(routeSourceAddress("no.such.name", 53), "") << "names are not looked up";
    EXPECT_EQ(routeSourceAddress("", 53), "");

    LoopbackListener listener;
    EXPECT_TRUE(tcpConnects("127.0.0.1", listener.port(), milliseconds(2000)));
    EXPECT_FALSE(tcpConnects("localhost", listener.port(), milliseconds(2000))) << "names are not looked up";
    // The listener keeps its port number after closing, so the next probe reaches a port nobody
    // listens on.
    listener.close();
    EXPECT_FALSE(tcpConnects("127.0.0.1", listener.port(), milliseconds(2000))) << "refused";
}

TEST(NetProbe, SystemResolversAreAddresses) {
    for (const auto& address : systemResolverAddresses()) {
        // An IPv6 resolver may carry a zone: "fe80::1%eth0" becomes "fe80::1". Without '%' the
        // whole text stays.
        std::string bare = address.substr(0, address.find('%'));
        EXPECT_TRUE(vpn::isIPAddress(bare)) << address;
    }
}

}  // namespace
}  // namespace nuo::app
