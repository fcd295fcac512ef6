/*
 * Checks the Linux side of the installer: each download gets its own new directory that only its
 * owner can enter, the installer runs with one silent argument, and one platform key is offered.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/installer.h"

namespace nuo::app {
namespace {

TEST(InstallerLinux, DownloadDirectoriesAreFreshAndPrivate) {
    auto a = makePrivateDownloadDir();
    auto b = makePrivateDownloadDir();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory would fail the check below.
    ASSERT_EQ(::lstat(a->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(installerArguments(), std::vector<std::string>{"--silent"});
    EXPECT_EQ(std::vector<std::string_view>(updatePlatformKeys().begin(), updatePlatformKeys().end()),
              std::vector<std::string_view>{"LINUX_64"});
    // Without a client to fetch the signature with, nothing is trusted.
    EXPECT_FALSE(newInstallerTrustCheck(nullptr)->trusted(*a, "http://127.0.0.1:1/x"));
    // The error code overload keeps a failed cleanup from throwing and failing the test.
    std::error_code ec;
    std::filesystem::remove_all(*a, ec);
    std::filesystem::remove_all(*b, ec);
}

}  // namespace
}  // namespace nuo::app
