/*
 * Checks the opening of sealed hex strings: first with an entry sealed in the test and then
 * spoiled in several ways, then with the entries built into the program. A failure to open shows
 * only as empty text, so that is what the bad inputs are compared with.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/secstrings.h"
#include "common/format.h"
#include "platform/crypto.h"

namespace nuo::api {
namespace {

std::string toHex(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // The high half comes first, so 0xA7 becomes "a7". The unsigned loop variable keeps bytes
        // above 0x7F from giving a negative index.
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

TEST(DecryptString, OpensSealedEntriesAndGivesEmptyTextOnAnyFault) {
    const std::string key = buildKey();
    ASSERT_EQ(key.size(), 32u);
    auto sealed = crypto::aesGcmSeal(key, "https://api.example.test/v1");
    ASSERT_TRUE(sealed);
    const std::string good = toHex(*sealed);
    std::string otherKey = key;
    otherKey[0] ^= 1;
    std::string damaged = good;
    // Digit 30 lies in byte 15, past the 12-byte nonce. Choosing between 0 and 1 makes sure the
    // digit really changes.
    damaged[30] = damaged[30] == '0' ? '1' : '0';
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_EQ(decryptString(good), "https://api.example.test/v1");
    EXPECT_EQ(decryptString(upper), "https://api.example.test/v1");
    EXPECT_EQ(decryptString(good, otherKey), "");
    EXPECT_EQ(decryptString(damaged), "");
    EXPECT_EQ(decryptString(good.substr(0, good.size() - 2)), "");  // tag cut short
    EXPECT_EQ(decryptString(good.substr(1)), "");                     // odd length
    EXPECT_EQ(decryptString("zz" + good.substr(2)), "");               // not hex
    EXPECT_EQ(decryptString(good.substr(0, 22)), "");                  // 11 bytes, no full nonce
    EXPECT_EQ(decryptString(""), "");
}

TEST(DecryptString, TheBuildEntriesOpenToTheConfiguredAddresses) {
    const auto& urls = serviceBaseURLs();
    EXPECT_EQ(urls[0], NUO_TEST_SERVICE_URL_1);
    EXPECT_EQ(urls[1], NUO_TEST_SERVICE_URL_2);
    EXPECT_EQ(urls[2], NUO_TEST_SERVICE_URL_3);
    EXPECT_EQ(helpPageURL(), NUO_TEST_HELP_URL);
    EXPECT_EQ(purchasePageURL(), NUO_TEST_PURCHASE_URL);
}

}  // namespace
}  // namespace nuo::api
