/*
 * Tests Error, whose empty form means success, and Result, which holds either a value or an Error.
 * wrap puts a prefix before the text and keeps the wrapped error as the cause.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace nuo {
namespace {

TEST(Error, EmptyMeansNoError) {
    Error none;
    EXPECT_FALSE(none);
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(none.text(), "");
    EXPECT_FALSE(none.cause());
}

TEST(Error, WrapKeepsCauseChain) {
    Error inner("connection refused");
    Error mid = wrap("network: ", inner);
    Error outer = wrap("Failed to get connection: ", mid);
    EXPECT_EQ(outer.text(), "Failed to get connection: network: connection refused");
    EXPECT_EQ(outer.cause().text(), "network: connection refused");
    EXPECT_EQ(outer.cause().cause().text(), "connection refused");
    // has finds the innermost error by its complete text; "refused", a mere part of it, does not
    // match.
    EXPECT_TRUE(outer.has("connection refused"));
    EXPECT_FALSE(outer.has("refused"));
}

TEST(Error, ResultCarriesValueOrError) {
    auto f = [](bool good) -> Result<int> {
        if (good) return 7;
        return fail("bad");
    };
    EXPECT_EQ(*f(true), 7);
    ASSERT_FALSE(f(false));
    EXPECT_EQ(f(false).error().text(), "bad");
}

}  // namespace
}  // namespace nuo
