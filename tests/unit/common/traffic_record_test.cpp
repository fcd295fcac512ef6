#include "common/traffic_record.h"

#include <gtest/gtest.h>

namespace nuo {
namespace {

TEST(TrafficRecord, ReadsBackWhatItWritesAndNothingElse) {
    const TrafficRecord r{18446744073709551615ULL, 33554432};
    EXPECT_EQ(parseTrafficRecord(formatTrafficRecord(r)), r);
    const char* refused[] = {
        "", "up 1\n", "up 1\ndown 2", "up 1\ndown 2\nmore\n", "down 2\nup 1\n", "up -1\ndown 2\n",
        "up \ndown 2\n", "up 1 \ndown 2\n", "up 18446744073709551616\ndown 2\n",
    };
    for (const char* text : refused) EXPECT_EQ(parseTrafficRecord(text), std::nullopt) << text;
}

}  // namespace
}  // namespace nuo
