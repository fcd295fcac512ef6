// The kill switch's block outlives the tunnel service: a service that ends without a stop (killed,
// aborted, or leaving for an upgrade) leaves the block in force, and the next one takes it up
// from its record before it serves anyone, until the user disconnects. A stop lifts it. Inside
// network namespaces the test makes, with Debian's v2ray as Xray and the namespace helper as
// tun2socks; the probe is a TCP connection to a host outside the tunnel.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "service_netns.h"
#include "service_process.h"
#include "vpn/linux/linux_platform.h"
#include "vpn/policy.h"

namespace ns = nuo::test::netns;
using namespace nuo::daemon::testing;

namespace {

const std::string kLink = std::string("vless://") + ns::kVlessUser + "@" + ns::kServerIP +
                          ":443?encryption=none&type=tcp&security=none#Test";
const std::string kRecord = std::string(kServiceState) + "/held-block";
const std::string kHeldStatusEnd =
    R"("error":"The tunnel service stopped unexpectedly; traffic stays blocked until you disconnect",)"
    R"("reconnectTriesLeft":0,"blocked":true}})";

// 0 when a host answers a connection made outside the tunnel, on the physical link; the block
// refuses it.
int probe() {
    return ns::tcpConnect(ns::kOtherIP, ns::kTcpPort, ns::kWan);
}

std::unique_ptr<ServiceProcess> startService(const std::filesystem::path& base) {
    // The socket of a service that did not stop is still there; the next one binds its own.
    std::filesystem::remove(kServiceSocket);
    return std::make_unique<ServiceProcess>(std::vector<std::string>{(base / "nuo-vpnd").string()},
                                            kServiceSocket);
}

std::string ask(ServiceProcess& service, const std::string& method) {
    auto answers =
        exchange(service.socket(), kMember, {R"({"id":1,"method":")" + method + R"(","args":[]})"});
    // The service may push a state event to every client meanwhile; the reply is the line with the id.
    std::vector<std::string> replies;
    std::ranges::copy_if(answers, std::back_inserter(replies),
                         [](const std::string& l) { return l.starts_with(R"({"id":1,)"); });
    return replies.size() == 1 ? replies[0] : ::testing::PrintToString(answers);
}

std::string serviceLog() {
    return ns::readFile(std::string(kServiceState) + "/nuo-vpnd.log");
}

// The block stays until the user's Disconnect, which leaves nothing of it.
void expectHeldUntilDisconnect(ServiceProcess& service, const std::string& server) {
    const std::string status = ask(service, "Status");
    EXPECT_TRUE(status.starts_with(R"({"id":1,"result":{"state":"error","serverName":"","serverIP":")" +
                                   server + "\""))
        << status;
    EXPECT_TRUE(status.ends_with(kHeldStatusEnd)) << status;
    EXPECT_TRUE(tableHasRules());
    EXPECT_EQ(probe(), ECONNREFUSED);

    EXPECT_EQ(ask(service, "Disconnect"), R"({"id":1,"result":null})");
    EXPECT_FALSE(tableExists());
    EXPECT_FALSE(std::filesystem::exists(kRecord));
    EXPECT_EQ(probe(), 0);
    const std::string after = ask(service, "Status");
    EXPECT_TRUE(after.starts_with(R"({"id":1,"result":{"state":"disconnected",)")) << after;
    EXPECT_TRUE(after.ends_with(R"("blocked":false}})")) << after;
}

class ServiceEnding : public ::testing::TestWithParam<int> {};

TEST_P(ServiceEnding, KeepsTheBlockForTheNextServiceUntilTheUserDisconnects) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE_WITH_VLESS();
    const auto base = prepareInside();
    ASSERT_EQ(probe(), 0);

    auto first = startService(base);
    auto answers = exchange(first->socket(), kMember,
                            {R"({"id":1,"method":"SetKillSwitch","args":[true]})",
                             R"({"id":2,"method":"Connect","args":[")" + kLink + R"(","Test"]})"});
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_EQ(answers[1], R"({"id":2,"result":null})");
    EXPECT_EQ(ns::readFile(kRecord), "nuo-vpn held block 1\nserver 203.0.113.10\n");

    first->end(GetParam());
    first.reset();
    EXPECT_TRUE(tableHasRules());
    EXPECT_EQ(probe(), ECONNREFUSED);

    // The next service takes the block up and clears what else the last one left.
    auto next = startService(base);
    EXPECT_NE(serviceLog().find("restoring the block held when the service ended (server 203.0.113.10)"),
              std::string::npos)
        << serviceLog();
    EXPECT_TRUE(ns::eventually([] { return !tunExists(); }, scaled(std::chrono::seconds(3))));
    // None of its programs runs on (ended ones stay zombies of this test, the namespace's first
    // process). Killed when the last service left, they may take a moment to end on a busy machine.
    const auto running = [] { return ns::sh("pgrep -r D,R,S,T -x xray; pgrep -r D,R,S,T -x tun2socks").output; };
    EXPECT_TRUE(ns::eventually([&] { return running().empty(); }, scaled(std::chrono::seconds(5)))) << running();
    expectHeldUntilDisconnect(*next, ns::kServerIP);
    // Also by the routes: no adapter of the last service is left in the way.
    EXPECT_EQ(ns::tcpConnect(ns::kOtherIP, ns::kTcpPort), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceEnding, ::testing::Values(SIGKILL, SIGABRT, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& signal) {
                             return std::string(sigabbrev_np(signal.param));
                         });

// A damaged record is taken as a block with no server; the service's stop lifts it.
TEST(HeldBlock, DamagedRecordBlocksWithoutAServerAndAStopLiftsIt) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    const auto base = prepareInside();
    ASSERT_EQ(probe(), 0);
    std::filesystem::create_directories(kServiceState);
    std::ofstream(kRecord) << "nuo-vpn held block 1\nserver 203.0.113.1O\n";

    auto service = startService(base);
    const std::string status = ask(*service, "Status");
    EXPECT_TRUE(status.starts_with(R"({"id":1,"result":{"state":"error","serverName":"","serverIP":"",)"))
        << status;
    EXPECT_TRUE(status.ends_with(kHeldStatusEnd)) << status;
    EXPECT_EQ(probe(), ECONNREFUSED);
    EXPECT_EQ(ns::tcpConnect(ns::kServerIP, ns::kTcpPort), ECONNREFUSED);  // no server let through
    EXPECT_NE(serviceLog().find("kill-switch record " + kRecord + " is damaged"), std::string::npos)
        << serviceLog();
    EXPECT_EQ(ns::readFile(kRecord), "nuo-vpn held block 1\n");  // written anew by the restored block

    EXPECT_EQ(service->end(SIGTERM), 0);
    EXPECT_FALSE(tableExists());
    EXPECT_FALSE(std::filesystem::exists(kRecord));
    EXPECT_EQ(probe(), 0);
}

// An in-process tunnel owns its table; one that a service left when it ended has no owner, and the
// in-process tunnel replaces it.
TEST(HeldBlock, AnInProcessTunnelTakesOverTheTableAnEndedServiceLeft) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    ASSERT_EQ(ns::sh("nft add table inet nuo_vpn && nft 'add chain inet nuo_vpn output "
                     "{ type filter hook output priority filter; policy drop; }'")
                  .status,
              0);
    ASSERT_NE(probe(), 0);

    nuo::vpn::LinuxPlatform platform(ns::platformOptions());
    nuo::vpn::PolicySettings settings;
    settings.killSwitch = true;
    settings.serverIP = ns::kServerIP;
    const auto block = nuo::vpn::policyFor(nuo::vpn::state::Failed{"", true}, settings);
    const nuo::Error e = platform.firewall().apply(block);
    ASSERT_FALSE(e) << e.text();
    EXPECT_NE(ns::sh("nft list table inet nuo_vpn").output.find("flags owner"), std::string::npos);
    EXPECT_EQ(probe(), ECONNREFUSED);
    EXPECT_EQ(ns::tcpConnect(ns::kServerIP, ns::kTcpPort), 0);

    platform.firewall().reset();
    EXPECT_FALSE(tableHasRules());
    EXPECT_EQ(probe(), 0);
}

}  // namespace
