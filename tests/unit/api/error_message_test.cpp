/*
 * Checks the text built from a service error code and its list of fields, comparing each row of a
 * table with the exact message expected.
 */
#include <gtest/gtest.h>

#include "api/client.h"

namespace nuo::api {
namespace {

TEST(BuildErrorMessage, CodesFieldsAndTheVerificationCodeCase) {
    struct Case {
        std::int64_t type;
        std::vector<FieldError> fields;
        std::string want;
    };
    // A lone field named "code" turns 20001 into the verification code text, whatever its message.
    // A second field, another error code or the spelling "Code" brings back the general text with
    // the fields in brackets. A field with an empty message shows its name only.
    const Case cases[] = {
        {20001, {}, "Invalid data"},
        {20002, {}, "Invalid request"},
        {20003, {}, "Not found"},
        {20004, {}, "Account is blocked"},
        {20005, {}, "Subscription expired"},
        {30000, {}, "Authentication required"},
        {30001, {}, "Too many devices"},
        {30003, {}, "Email or password is incorrect"},
        {42, {}, "Server error (code 42)"},
        {0, {}, "Server error (code 0)"},
        {-7, {}, "Server error (code -7)"},
        {20003, {{"email", "required"}, {"password", ""}}, "Not found [email: required, password]"},
        {20001, {{"code", "invalid"}}, "Invalid verification code"},
        {20001, {{"code", ""}}, "Invalid verification code"},
        {20001, {{"code", "invalid"}, {"email", "bad"}}, "Invalid data [code: invalid, email: bad]"},
        {20002, {{"code", "invalid"}}, "Invalid request [code: invalid]"},
        {20001, {{"Code", "x"}}, "Invalid data [Code: x]"},
        {42, {{"a", "b"}}, "Server error (code 42) [a: b]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(buildErrorMessage(c.type, c.fields), c.want) << c.type;
    }
}

}  // namespace
}  // namespace nuo::api
