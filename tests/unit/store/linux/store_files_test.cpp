/*
 * Checks the permission bits of what the store writes, where the default token key lives, and how
 * the data directory follows the environment. The umask and environment variables belong to the
 * whole process, so the cases that change them put them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "../temp_dir.h"
#include "config/data_dir.h"
#include "config/store.h"

namespace nuo::config {
namespace {

unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(StoreFiles, SettingsOwnerOnlyDirectories0755) {
    // Fixed so that the directory modes do not depend on the caller's shell: 0777 with 022 masked
    // out gives 0755.
    const mode_t old = ::umask(022);
    nuo::testing::TempDir tmp;
    const auto dir = tmp / "a" / "NUO VPN";
    NewStore(dir)->SetTheme("dark");
    ::umask(old);
    EXPECT_EQ(mode(dir / "settings.json"), 0600u);
    EXPECT_EQ(mode(dir), 0755u);
    EXPECT_EQ(mode(tmp / "a"), 0755u);
}

TEST(StoreFiles, DefaultKeyIsKeptApartFromTheSettings) {
    nuo::testing::TempDir tmp;
    NewStore(tmp.path())->SetToken("secret");
    // XDG_DATA_HOME must be set for this test, since a path cannot be built from a null pointer.
    const std::filesystem::path key =
        std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "NUO VPN" / "token.key";
    EXPECT_EQ(mode(key), 0600u);
    EXPECT_EQ(NewStore(tmp.path())->Token(), "secret");
}

TEST(DataDirectory, FollowsXdgConfigHomeThenHome) {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // Copied, because later setenv calls may invalidate the text getenv points to.
    const std::string savedConfig = configHome ? configHome : "";
    const bool hadConfig = configHome != nullptr;
    const char* home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    const bool hadHome = home != nullptr;
    // An empty variable counts as a missing one; with neither usable the result is a relative
    // path.
    const std::vector<std::tuple<const char*, const char*, std::filesystem::path>> cases = {
        {"/c", "/h", "/c/NUO VPN"}, {"", "/h", "/h/.config/NUO VPN"}, {nullptr, "/h", "/h/.config/NUO VPN"},
        {"", "", "NUO VPN"},        {nullptr, nullptr, "NUO VPN"},
    };
    for (const auto& [config, h, expected] : cases) {
        config ? ::setenv("XDG_CONFIG_HOME", config, 1) : ::unsetenv("XDG_CONFIG_HOME");
        h ? ::setenv("HOME", h, 1) : ::unsetenv("HOME");
        EXPECT_EQ(dataDirectory(), expected);
    }
    hadConfig ? ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    hadHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace nuo::config
