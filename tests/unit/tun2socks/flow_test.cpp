/*
 * Checks how the command line becomes options, down to the exact error texts, and how the header
 * in front of each SOCKS5 UDP datagram is written and read. Both parts work on values in memory,
 * without a device or a proxy.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tun2socks/options.h"
#include "tun2socks/socks5.h"

namespace nuo::tun2socks {
namespace {

TEST(Tun2socksOptions, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: accepted
    };
    // The first case is parsed again below for its values, so it has to stay first. Some refused
    // values lie just outside a limit: 65536 is one more than the highest port, and the long
    // device name has 18 characters where Linux interface names have room for 15.
    const Case cases[] = {
        {{"-device", "tun://NUO-VPN-TUN", "-proxy", "socks5://127.0.0.1:10808", "-loglevel", "silent", "-stats",
          "/run/t/traffic"},
         ""},
        {{"-device", "tun://t0", "-proxy", "socks5://127.0.0.1:1"}, ""},
        {{"-device", "tun://t0", "-proxy", "socks5://127.0.0.1:1", "-stats"}, "missing value for -stats"},
        {{"-device", "tun://t0", "-proxy", "socks5://127.0.0.1:1", "-loglevel", "loud"}, "unknown log level: loud"},
        {{"-device", "t0", "-proxy", "socks5://127.0.0.1:1"}, "device must be tun://NAME or fd://N: t0"},
        {{"-device", "fd://3", "-proxy", "socks5://127.0.0.1:1"}, ""},
        {{"-device", "fd://-1", "-proxy", "socks5://127.0.0.1:1"}, "bad device descriptor: fd://-1"},
        {{"-device", "fd://3x", "-proxy", "socks5://127.0.0.1:1"}, "bad device descriptor: fd://3x"},
        {{"-device", "tun://a-name-of-16-chars", "-proxy", "socks5://127.0.0.1:1"}, "bad device name: tun://a-name-of-16-chars"},
        {{"-proxy", "socks5://127.0.0.1:1"}, "-device is required"},
        {{"-device", "tun://t0", "-proxy", "http://127.0.0.1:1"}, "proxy must be socks5://IPV4:PORT: http://127.0.0.1:1"},
        {{"-device", "tun://t0", "-proxy", "socks5://localhost:1"}, "proxy host must be an IPv4 address: socks5://localhost:1"},
        {{"-device", "tun://t0", "-proxy", "socks5://127.0.0.1:65536"}, "bad proxy port: socks5://127.0.0.1:65536"},
        {{"-device", "tun://t0", "-proxy", "socks5://127.0.0.1"}, "proxy has no port: socks5://127.0.0.1"},
        {{"-device", "tun://t0", "-proxy"}, "missing value for -proxy"},
        {{"-mtu", "1500"}, "unknown option: -mtu"},
    };
    for (const auto& c : cases) {
        auto o = parseOptions(c.args);
        // The message prints two arguments, so each case needs at least two.
        EXPECT_EQ(o ? "" : o.error().text(), c.error) << c.args[0] << " " << c.args[1];
    }
    auto o = parseOptions(cases[0].args);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->device, "NUO-VPN-TUN");
    EXPECT_EQ(o->proxyPort, 10808);
    EXPECT_EQ(o->logLevel, LogLevel::silent);
    EXPECT_EQ(o->statsFile, "/run/t/traffic");
    auto handed = parseOptions({"-device", "fd://3", "-proxy", "socks5://127.0.0.1:1"});
    ASSERT_TRUE(handed);
    // A handed-over descriptor takes the place of a name, which stays empty.
    EXPECT_EQ(handed->deviceFd, 3);
    EXPECT_EQ(handed->device, "");
}

TEST(Tun2socksSocks5, UdpHeader) {
    // Two bytes longer than the header, so reading must accept data that follows it.
    std::array<uint8_t, 12> d{};
    socks5::writeUdpHeader(d.data(), {0x01020304, 53});
    // Two reserved bytes, the fragment number 0, address type 1 for IPv4, then address and port
    // with the high byte first: 0x01020304 becomes 1, 2, 3, 4 and port 53 becomes 0, 53.
    EXPECT_EQ((std::vector<uint8_t>(d.begin(), d.begin() + 10)), (std::vector<uint8_t>{0, 0, 0, 1, 1, 2, 3, 4, 0, 53}));
    auto from = socks5::readUdpHeader(d);
    ASSERT_TRUE(from);
    EXPECT_EQ(*from, (Endpoint{0x01020304, 53}));
    EXPECT_FALSE(socks5::readUdpHeader({d.data(), 9}));  // short
    d[2] = 1;
    EXPECT_FALSE(socks5::readUdpHeader(d));  // a fragment
    // Set back to 0, so that the address type alone causes the next refusal.
    d[2] = 0;
    d[3] = 4;
    EXPECT_FALSE(socks5::readUdpHeader(d));  // IPv6 sender
}

}  // namespace
}  // namespace nuo::tun2socks
