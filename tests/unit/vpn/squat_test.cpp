// Another local user takes the SOCKS port the connect chose, after the port was found free and
// before Xray binds it: whatever the tunnel sent there would reach that user's program. The
// fake platform answers who listens from the system's own tables.
#include <gtest/gtest.h>

#include "support/env.h"
#include "support/squatter.h"
#include "vpn/poll.h"

namespace nuo::vpn {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::kLink;
using testing::Squatter;

TEST(SquatProtection, AnotherUsersListenerOnTheSocksPortFailsTheConnect) {
    Env env;
    auto port = findFreePort(env.opts.portFirst, env.opts.portLast);
    ASSERT_TRUE(port) << port.error().text();
    env.opts.portFirst = env.opts.portLast = *port;  // the port the connect takes
    env.opts.socksWaitTimeout = 10s;                 // not ended by the wait
    std::unique_ptr<Squatter> squatter;
    // Between the probe and Xray's start: the Xray stand-in then finds its port taken.
    env.fake->processes().beforeXray = [&] {
        auto s = Squatter::start(static_cast<uint16_t>(*port));
        ASSERT_TRUE(s) << s.error().text();
        squatter = std::move(*s);
    };
    Manager& m = env.manager();
    m.SetKillSwitch(true);
    const auto started = std::chrono::steady_clock::now();
    Error err = m.Connect(kLink, "Test");

    const std::string want = "Another program holds the SOCKS5 port 127.0.0.1:" + std::to_string(*port) +
                             "; the tunnel was not started";
    EXPECT_EQ(err.text(), want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // told at once, not at the wait's end
    const VPNStatus s = m.Status();
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.Error, want);
    ASSERT_TRUE(squatter);
    EXPECT_EQ(squatter->finish(), 0);  // not even the wait's probe reached it
    EXPECT_EQ(env.fake->count("start tun2socks"), 0);
    // Cleaned up as any failed connect: the programs gone, no routes; the kill switch's block held.
    EXPECT_EQ(env.fake->count("terminate xray"), 1);
    EXPECT_EQ(env.fake->processes().running(), 0);
    EXPECT_FALSE(env.fake->routes().up());
    EXPECT_TRUE(s.Blocked);
    EXPECT_TRUE(env.fake->firewall().killSwitchOn());
    ASSERT_TRUE(m.Disconnect().ok());
    EXPECT_FALSE(env.fake->firewall().permitsPresent());

    // With the port free again the same manager connects.
    env.fake->processes().beforeXray = nullptr;
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    EXPECT_EQ(m.Status().State, "connected");
}

}  // namespace
}  // namespace nuo::vpn
