#include "config/base64.h"

#include <gtest/gtest.h>

namespace nuo::config {
namespace {

TEST(Base64, EncodesWithPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64Encode(plain), text);
        EXPECT_EQ(base64Decode(text), plain);
    }
}

TEST(Base64, DecodesWhatTheStandardDecoderAccepts) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Zm9v\r\nYmE=\n", "fooba"},  // line breaks are skipped
        {"Zh==", "f"},                // leftover bits need not be zero
        {"Zg", std::nullopt},         // padding is required
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},
        {"Zm=v", std::nullopt},  // padding only at the end
        {"Zg==Zg==", std::nullopt},
        {"Zm9v!A==", std::nullopt},  // outside the alphabet
        {"Zm9v-_==", std::nullopt},  // URL alphabet is not the standard one
        {"a.b.c", std::nullopt},
        {"Zm9 v", std::nullopt},
    };
    for (const auto& [text, plain] : cases) EXPECT_EQ(base64Decode(text), plain) << text;
}

}  // namespace
}  // namespace nuo::config
