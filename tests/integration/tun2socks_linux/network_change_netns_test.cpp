// The network changes under a live tunnel: the client namespace has a second uplink (wan1,
// 192.0.2.2/24) to the server namespace beside wan0. The default route moves to the second
// gateway while a download runs, the first uplink goes away entirely, and the second one goes down
// and up again; the server route follows, the download completes intact, and new connections still
// go through the tunnel. Real Manager, v2ray and tun2socks, as in the tunnel test.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tunnel_fixture.h"
#include "world.h"

namespace ns = nuo::test::netns;
namespace tn = nuo::test::tunnel;

namespace {

constexpr const char* kSecondGateway = "192.0.2.1";

bool noRouteThrough(const std::set<ns::Route>& routes, const std::string& dev) {
    for (const auto& r : routes)
        if (std::get<2>(r) == dev) return false;
    return true;
}

std::set<ns::Route> bypassRoutes(const std::string& gateway, const std::string& dev) {
    return {{ns::kServerIP, gateway, dev, 5},
            {"10.0.0.0/8", gateway, dev, 15},
            {"172.16.0.0/12", gateway, dev, 15},
            {"192.168.0.0/16", gateway, dev, 15}};
}

TEST(NetworkChange, ServerRouteFollowsTheDefaultRouteToASecondUplink) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        tn::runInsideWorld({.prepare = [](ns::Topology& topo) {
            const std::string c = "ip -n " + topo.client + " ", s = "ip -n " + topo.server + " ";
            for (const std::string& step : {c + "link add wan1 type veth peer name wan1 netns " + topo.server,
                                            c + "addr add 192.0.2.2/24 dev wan1", s + "addr add 192.0.2.1/24 dev wan1",
                                            c + "link set wan1 up", s + "link set wan1 up"}) {
                ASSERT_EQ(ns::sh(step + " 2>&1").status, 0) << step;
            }
        }});
        return;
    }
    auto m = tn::makeManager();
    nuo::Error e = m->Connect(tn::vlessLink("none", "tcp"), "Test");
    ASSERT_FALSE(e) << e.text();
    m->SetKillSwitch(true);  // it permits the server by address, whichever way it goes
    const std::string seenFrom = tn::curl("/ip");
    ASSERT_NE(seenFrom, "");
    ASSERT_TRUE(ns::containsAll(ns::mainRoutes(), bypassRoutes(ns::kGateway, ns::kWan)));

    // The default route moves to the second gateway during a download of about four seconds; the
    // first uplink still works meanwhile, so the tunnel's connection to the server lives on.
    auto download = std::async(std::launch::async, [] { return tn::downloadSha256("/download", 256 * 1024); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(ns::sh(std::string("ip route replace default via ") + kSecondGateway + " dev wan1").status, 0);
    ASSERT_TRUE(ns::eventually([] { return ns::containsAll(ns::mainRoutes(), bypassRoutes(kSecondGateway, "wan1")); },
                               std::chrono::seconds(10)))
        << ns::sh("ip -4 route").output;
    EXPECT_TRUE(ns::containsNone(ns::mainRoutes(), bypassRoutes(ns::kGateway, ns::kWan))) << ns::sh("ip -4 route").output;
    EXPECT_EQ(m->Status().State, "connected");
    EXPECT_EQ(tn::curl("/ip"), seenFrom);
    EXPECT_EQ(download.get(), ns::env("NUO_E_SHA256"));

    // The first uplink goes away entirely: new connections still reach the far side through the tunnel.
    ASSERT_EQ(ns::sh("ip link del wan0").status, 0);
    EXPECT_EQ(tn::curl("/ip"), seenFrom);
    EXPECT_NE(tn::dnsAsk("1.1.1.1"), "");
    EXPECT_EQ(m->Status().State, "connected");
    EXPECT_TRUE(ns::containsAll(ns::mainRoutes(), bypassRoutes(kSecondGateway, "wan1")));

    // The link goes down and comes back with the same gateway: the kernel dropped every route
    // through it, and the bypass routes come back with the default route.
    ASSERT_EQ(ns::sh(std::string("ip link set wan1 down && ip link set wan1 up && ip route add default via ") +
                     kSecondGateway + " dev wan1")
                  .status,
              0);
    ASSERT_TRUE(ns::eventually([] { return ns::containsAll(ns::mainRoutes(), bypassRoutes(kSecondGateway, "wan1")); },
                               std::chrono::seconds(10)))
        << ns::sh("ip -4 route").output;
    EXPECT_EQ(tn::curl("/ip"), seenFrom);
    EXPECT_EQ(m->Status().State, "connected");

    // The clean-up removes the routes through the gateway they were moved to.
    m->SetKillSwitch(false);
    EXPECT_FALSE(m->Disconnect());
    EXPECT_TRUE(ns::eventually([] { return !std::filesystem::exists("/sys/class/net/NUO-VPN-TUN"); }));
    const auto after = ns::mainRoutes();
    EXPECT_TRUE(ns::containsNone(after, bypassRoutes(kSecondGateway, "wan1"))) << ns::sh("ip -4 route").output;
    EXPECT_TRUE(noRouteThrough(after, "NUO-VPN-TUN")) << ns::sh("ip -4 route").output;
    EXPECT_TRUE(after.contains({"default", kSecondGateway, "wan1", 0})) << ns::sh("ip -4 route").output;
    EXPECT_TRUE(ns::noRulesInTable());
}

}  // namespace
