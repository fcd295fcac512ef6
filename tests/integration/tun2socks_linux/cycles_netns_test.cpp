// Connect and disconnect again and again with traffic each time: nothing is left behind and the
// program's memory stays flat. NUO_T2S_CYCLES sets the count (CI runs a few; by hand, 100).
// Prints the median time from Connect to "connected" and the resident set after each tenth cycle.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel_fixture.h"
#include "world.h"

namespace ns = nuo::test::netns;
namespace tn = nuo::test::tunnel;

TEST(Tun2socksCycles, ConnectDisconnectLeavesNothingBehind) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        std::fputs(tn::runInsideWorld().c_str(), stdout);
        return;
    }
    const char* count = std::getenv("NUO_T2S_CYCLES");
    const int cycles = count ? std::atoi(count) : 6;
    const auto before = ns::mainRoutes();
    auto m = tn::makeManager();
    std::vector<double> connectMs;
    long rssAfterWarmUp = 0, rss = 0;
    for (int i = 0; i < cycles; ++i) {
        m->SetKillSwitch(i % 2 == 1);
        auto start = std::chrono::steady_clock::now();
        nuo::Error e = m->Connect(tn::vlessLink("none", "tcp"), "Test");
        connectMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ASSERT_FALSE(e) << "cycle " << i << ": " << e.text();
        ASSERT_NE(tn::curl("/ip"), "") << "cycle " << i;
        ASSERT_NE(tn::dnsAsk("1.1.1.1"), "") << "cycle " << i;
        ASSERT_FALSE(m->Disconnect()) << "cycle " << i;
        ASSERT_TRUE(ns::eventually([] { return tn::processCount("tun2socks") == 0 && tn::processCount("xray") == 0; }))
            << "cycle " << i;
        rss = tn::rssKiB(getpid());
        if (i == 1) rssAfterWarmUp = rss;
        if ((i + 1) % 10 == 0) std::printf("cycle %d: RSS %ld KiB\n", i + 1, rss);
    }
    m->SetKillSwitch(false);
    ns::expectAllUndone(before);
    std::sort(connectMs.begin(), connectMs.end());
    std::printf("%d cycles: connect to \"connected\" median %.1f ms; RSS after cycle 2 %ld KiB, at the end %ld KiB\n",
                cycles, connectMs[connectMs.size() / 2], rssAfterWarmUp, rss);
    // Flat: a leak of even a few KiB per cycle would show over a hundred cycles.
    EXPECT_LT(rss - rssAfterWarmUp, 8 * 1024);
}
