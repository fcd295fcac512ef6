#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

TEST(SecstringsHeader, HoldsNoAddressAsPlainText) {
    std::ifstream f(NUO_TEST_GENERATED_HEADER);
    // Without this check an unopened file would give empty text and pass every search.
    ASSERT_TRUE(f) << NUO_TEST_GENERATED_HEADER;
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    for (const char* plain : {NUO_TEST_SERVICE_URL_1, NUO_TEST_SERVICE_URL_2, NUO_TEST_SERVICE_URL_3,
                              NUO_TEST_HELP_URL, NUO_TEST_PURCHASE_URL, "127.0.0.1", "http"}) {
        EXPECT_EQ(text.find(plain), std::string::npos) << plain;
    }
}

}  // namespace
