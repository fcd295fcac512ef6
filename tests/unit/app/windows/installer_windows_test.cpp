/*
 * Checks the Windows side of the installer download: private directories, signature trust, silent
 * arguments and platform order.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "app/installer.h"

namespace nuo::app {
namespace {

TEST(InstallerWindows, UnsignedFileIsNotTrustedAndDirectoriesAreFresh) {
    auto a = makePrivateDownloadDir();
    auto b = makePrivateDownloadDir();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    auto file = *a / std::string(installerFileName());
    // 2048 bytes of 'M' carry no signature, so trust must be refused.
    std::ofstream(file, std::ios::binary) << std::string(2048, 'M');
    EXPECT_FALSE(newInstallerTrustCheck(nullptr)->trusted(file, "http://127.0.0.1/x"));
    EXPECT_EQ(installerArguments(), std::vector<std::string>{"/S"});
    ASSERT_EQ(updatePlatformKeys().size(), 2u);
    EXPECT_EQ(updatePlatformKeys()[0], "WIN_64");
    // With an error code, a failed removal does not throw and fail the test.
    std::error_code ec;
    std::filesystem::remove_all(*a, ec);
    std::filesystem::remove_all(*b, ec);
}

}  // namespace
}  // namespace nuo::app
