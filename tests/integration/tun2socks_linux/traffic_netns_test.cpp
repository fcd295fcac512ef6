// The traffic figures of the status, through the Manager and the Linux platform: what the
// applications moved, counted once, though every byte crosses the adapter twice.
#include <string>

#include <gtest/gtest.h>

#include "tunnel_fixture.h"
#include "world.h"

namespace ns = nuo::test::netns;
namespace tn = nuo::test::tunnel;

namespace {

constexpr int kDownloadMiB = 32, kUploadMiB = 8;
constexpr double kMiB = 1024.0 * 1024;

}  // namespace

TEST(Tun2socksTraffic, StatusCountsWhatApplicationsMovedOnce) {
    if (!ns::isRoot()) GTEST_SKIP() << "needs root";
    if (!ns::inner()) {
        tn::runInsideWorld({.megabytes = kDownloadMiB});
        return;
    }
    auto m = tn::makeManager();
    nuo::Error e = m->Connect(tn::vlessLink("none", "tcp"), "Test");
    ASSERT_FALSE(e) << e.text();

    ASSERT_EQ(tn::downloadSha256("/download"), ns::env("NUO_E_SHA256"));
    // tun2socks publishes once a second, the manager reads five times a second.
    EXPECT_TRUE(ns::eventually([&] { return m->Status().BytesDown >= kDownloadMiB * kMiB; }, std::chrono::seconds(5)));
    auto s = m->Status();
    EXPECT_LE(s.BytesDown, 36 * kMiB);
    EXPECT_LT(s.BytesUp, 2 * kMiB);

    const auto upBefore = s.BytesUp;
    ASSERT_EQ(tn::upload(kUploadMiB), kUploadMiB * 1024L * 1024);
    EXPECT_TRUE(ns::eventually([&] { return m->Status().BytesUp - upBefore >= kUploadMiB * kMiB; },
                               std::chrono::seconds(5)));
    s = m->Status();
    EXPECT_LE(s.BytesUp - upBefore, 9.5 * kMiB);
    EXPECT_LE(s.BytesDown, 36 * kMiB);
    EXPECT_FALSE(m->Disconnect());
}
