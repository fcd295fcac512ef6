/*
 * Checks that the data directory is created together with missing parents, and that failure is
 * reported both by the return value and as one warning on the given stream.
 */
#include "config/data_dir.h"

#include <gtest/gtest.h>

#include <sstream>

#include "temp_dir.h"

namespace nuo::config {
namespace {

TEST(DataDirectory, CreatedWithItsParents) {
    nuo::testing::TempDir tmp;
    std::ostringstream warnings;
    const auto dir = tmp / "a" / "NUO VPN";
    EXPECT_TRUE(ensureDataDirectory(dir, warnings));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(ensureDataDirectory(dir, warnings)) << "an existing directory is fine";
    EXPECT_EQ(warnings.str(), "");
}

TEST(DataDirectory, WarnsWhenItCannotBeCreated) {
    nuo::testing::TempDir tmp;
    // A regular file as the parent makes creation fail whatever rights the user has.
    nuo::testing::writeBytes(tmp / "file", "x");
    std::ostringstream warnings;
    EXPECT_FALSE(ensureDataDirectory(tmp / "file" / "NUO VPN", warnings));
    const std::string text = warnings.str();
    const std::string prefix = "Warning: cannot create data directory: ";
    // Demands some error text between the prefix and the final newline.
    ASSERT_GT(text.size(), prefix.size() + 1);
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("file"), std::string::npos) << "the error names the path";
}

}  // namespace
}  // namespace nuo::config
