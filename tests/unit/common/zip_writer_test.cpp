// The stored ZIP writer: checksums, the records a reader walks, limits.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/zip_writer.h"

namespace {

std::uint32_t u32(const std::string& s, std::size_t at) {
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
           static_cast<std::uint8_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}
std::uint16_t u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}

TEST(ZipWriter, Crc32KnownValues) {
    EXPECT_EQ(nuo::crc32(""), 0u);
    EXPECT_EQ(nuo::crc32("123456789"), 0xCBF43926u);
}

TEST(ZipWriter, MembersCentralDirectoryAndEndRecordAgree) {
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(10) + std::chrono::minutes(17) +
                    std::chrono::seconds(26);
    nuo::ZipWriter zip(at);
    ASSERT_TRUE(zip.add("summary.txt", "hello\n"));
    ASSERT_TRUE(zip.add("журнал.log", ""));
    EXPECT_FALSE(zip.add("", "no name"));
    const std::string z = zip.finish();

    // End record: two members, and where the central directory lies.
    const std::size_t end = z.size() - 22;
    ASSERT_EQ(u32(z, end), 0x06054b50u);
    EXPECT_EQ(u16(z, end + 10), 2);
    const std::uint32_t cdSize = u32(z, end + 12), cdOffset = u32(z, end + 16);
    EXPECT_EQ(cdOffset + cdSize, end);

    // First central entry points at the first local header, stored, UTF-8 names, DOS time.
    ASSERT_EQ(u32(z, cdOffset), 0x02014b50u);
    EXPECT_EQ(u16(z, cdOffset + 8), 1 << 11);
    EXPECT_EQ(u16(z, cdOffset + 10), 0);
    EXPECT_EQ(u16(z, cdOffset + 12), (10 << 11) | (17 << 5) | 13);
    EXPECT_EQ(u16(z, cdOffset + 14), ((2026 - 1980) << 9) | (12 << 5) | 15);
    EXPECT_EQ(u32(z, cdOffset + 16), nuo::crc32("hello\n"));
    EXPECT_EQ(u32(z, cdOffset + 42), 0u);
    ASSERT_EQ(u32(z, 0), 0x04034b50u);
    EXPECT_EQ(z.substr(30, 11), "summary.txt");
    EXPECT_EQ(z.substr(41, 6), "hello\n");
    // The second member's name as given, in UTF-8.
    EXPECT_NE(z.find("журнал.log"), std::string::npos);
}

}  // namespace
