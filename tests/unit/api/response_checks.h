#pragma once
// Checks on the service client's answers that the unit and the integration tests share.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/client.h"

namespace nuo::api {

// A discarded `want` means the answer carries no content; otherwise the content is exactly `want`.
inline void expectContent(const Response& r, const nlohmann::json& want) {
    if (want.is_discarded()) {
        EXPECT_FALSE(r.content);
    } else {
        ASSERT_TRUE(r.content);
        EXPECT_EQ(*r.content, want);
    }
}

}  // namespace nuo::api
