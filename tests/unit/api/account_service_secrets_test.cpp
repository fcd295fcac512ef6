// The dev account service's password hashing and authenticator codes.
#include <gtest/gtest.h>

#include "secrets.h"

namespace nuo::devsvc {
namespace {

TEST(DevServiceSecrets, TotpMatchesTheReferenceVectors) {
    // RFC 6238 appendix B, HMAC-SHA1, eight digits.
    const std::string key = "12345678901234567890";
    const std::pair<std::int64_t, const char*> vectors[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    for (const auto& [t, want] : vectors) EXPECT_EQ(totp(key, t, 8), want) << t;
    EXPECT_EQ(totp(key, 59), "287082");

    // One step either side is accepted, two are not.
    const std::int64_t now = 1111111111;
    EXPECT_TRUE(checkTotp(key, totp(key, now - 30), now));
    EXPECT_TRUE(checkTotp(key, totp(key, now + 30), now));
    EXPECT_FALSE(checkTotp(key, totp(key, now - 60), now));
    EXPECT_FALSE(checkTotp(key, "", now));
}

TEST(DevServiceSecrets, Base32RoundTripAndRejects) {
    EXPECT_EQ(base32Encode("foobar"), "MZXW6YTBOI");  // RFC 4648 test vector, unpadded
    EXPECT_EQ(base32Decode("MZXW6YTBOI======"), "foobar");
    EXPECT_EQ(base32Decode("mzxw6ytboi"), "foobar");
    EXPECT_FALSE(base32Decode("MZXW6YTB01"));  // 0 and 1 are not in the alphabet
}

TEST(DevServiceSecrets, PasswordsAreSaltedAndChecked) {
    const PasswordHash a = hashPassword("secret");
    const PasswordHash b = hashPassword("secret");
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.hash, b.hash);
    EXPECT_EQ(a.hash.find("secret"), std::string::npos);
    EXPECT_TRUE(checkPassword("secret", a));
    EXPECT_FALSE(checkPassword("Secret", a));
    EXPECT_FALSE(checkPassword("", a));
    EXPECT_FALSE(checkPassword("secret", PasswordHash{}));
}

}  // namespace
}  // namespace nuo::devsvc
