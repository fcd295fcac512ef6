/*
 * Checks both directions between the service's JSON and the record types. Writing is compared as
 * exact text, so key names and their order count. Reading is tried with loosely matching, wrongly
 * typed and null input.
 */
#include <gtest/gtest.h>

#include "api/records.h"
#include "common/json_writer.h"

namespace nuo::api {
namespace {

TEST(Records, ToJsonKeepsTheServiceKeysInFieldOrder) {
    User u;
    u.UserID = "u1";
    u.Email = "a@b.c";
    u.Balance = 12.5;
    u.IsAppTwoFactor = true;
    u.SubscriptionExpires = "2025-03-01";
    u.Period = 3;
    u.DaysLeft = 4;
    EXPECT_EQ(json::marshal(toJson(u)),
              R"({"userId":"u1","email":"a@b.c","balance":12.5,"isAppTwoFactor":true,"isEmailTwoFactor":false,)"
              R"("isAutoRenewal":false,"picture":"","subscriptionType":"","subscriptionExpiresAt":"2025-03-01",)"
              R"("period":3,"periodType":"","isTrial":false,"daysLeft":4})");
    EXPECT_EQ(json::marshal(toJson(TwoFAInfo{true, false})), R"({"isEmailTwoFactor":true,"isAppTwoFactor":false})");
    const Location l{7, "Germany", "DEU", "i.png", true};
    EXPECT_EQ(json::marshal(toJson(l)), R"({"id":7,"name":"Germany","alpha3code":"DEU","icon":"i.png","isActive":true})");
    EXPECT_EQ(json::marshal(toJson(AppSettings{"DEU#NLD", "dark", "FIN"})),
              R"({"pinned":"DEU#NLD","theme":"dark","lastConnectedRegion":"FIN"})");
    EXPECT_EQ(json::marshal(toJson(Connection{"vless://x", l})),
              R"({"access_url":"vless://x","region":{"id":7,"name":"Germany","alpha3code":"DEU","icon":"i.png","isActive":true}})");
}

// Keys match whatever their case, so USERID fills UserID. An unknown key and a null value do not
// make decoding fail, and the whole number 3 is accepted for the fractional balance.
TEST(Records, DecodingMatchesKeysLooselyAndRejectsWrongTypes) {
    auto u = decodeUser(nlohmann::json::parse(
        R"({"USERID":"u1","email":"a@b.c","balance":3,"period":2,"daysLeft":5,"picture":null,"extra":[1]})"));
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->UserID, "u1");
    EXPECT_EQ(u->Balance, 3.0);
    EXPECT_EQ(u->Period, 2);
    EXPECT_EQ(u->DaysLeft, 5);

    struct Bad {
        const char* json;
        const char* mentions;
    };
    // A wrong type fails the whole record, and the error names the record and key.
    // 9223372036854775808 is one more than a signed 64-bit integer can hold, so it must be
    // refused, not wrapped to a negative period.
    const Bad bad[] = {
        {R"({"balance":"3"})", "User.balance"},
        {R"({"period":1.5})", "User.period"},
        {R"({"period":9223372036854775808})", "User.period"},
        {R"({"isTrial":"yes"})", "User.isTrial"},
        {R"({"email":5})", "User.email"},
        {R"([1])", "User"},
        {R"("text")", "User"},
    };
    for (const Bad& b : bad) {
        auto r = decodeUser(nlohmann::json::parse(b.json));
        ASSERT_FALSE(r) << b.json;
        EXPECT_NE(r.error().text().find(b.mentions), std::string::npos) << r.error().text();
    }

    // A fault inside the nested region fails the connection too, and the error names the inner
    // record, Location.id.
    auto c = decodeConnection(nlohmann::json::parse(R"({"access_url":"vless://a","region":{"id":"x"}})"));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find("Location.id"), std::string::npos) << c.error().text();
    // A null region is no fault: it leaves a default Location, just as a null list below gives an
    // empty one.
    auto nullRegion = decodeConnection(nlohmann::json::parse(R"({"access_url":"vless://a","region":null})"));
    ASSERT_TRUE(nullRegion);
    EXPECT_EQ(nullRegion->Region, Location{});
    auto list = decodeLocations(nlohmann::json(nullptr));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace nuo::api
