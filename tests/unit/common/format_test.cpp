/*
 * Tests the text helpers: quote, which escapes as Go does, and the hexadecimal writer and reader.
 */
#include "common/format.h"

#include <gtest/gtest.h>

namespace nuo {
namespace {

TEST(Quote, MatchesGoQuoting) {
    struct Case {
        std::string in, want;
    };
    // Printable characters, Cyrillic and emoji included, stay as they are; invisible ones such as
    // U+00AD and bytes that are not valid UTF-8 are escaped.
    const Case cases[] = {
        {"", R"("")"},
        {"NUO-VPN-TUN", R"("NUO-VPN-TUN")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
        {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
        {"\xff" "ok", R"("\xffok")"},
        {"Привет", "\"Привет\""},
        {"\u2028", R"("\u2028")"},
        {"\u00ad", R"("\u00ad")"},
        {"\U0001F600", "\"\U0001F600\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Hex, LowerCaseWithoutLeadingZeros) {
    EXPECT_EQ(hexLower(0), "0");
    EXPECT_EQ(hexLower(0x6e4), "6e4");
    EXPECT_EQ(hexLower(0x80320005ULL), "80320005");
    EXPECT_EQ(hexLower(~0ULL), "ffffffffffffffff");
}

TEST(Hex, DecodeAcceptsBothCasesRejectsOddOrForeign) {
    std::string out;
    ASSERT_TRUE(hexDecode("00fFa0", out));
    // The explicit length is needed: the first byte is zero and would end a plain C string.
    EXPECT_EQ(out, std::string("\x00\xff\xa0", 3));
    EXPECT_FALSE(hexDecode("abc", out));
    EXPECT_FALSE(hexDecode("zz", out));
    ASSERT_TRUE(hexDecode("", out));
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace nuo
