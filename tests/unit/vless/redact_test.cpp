// The two configuration files as a diagnostics bundle carries them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/redact.h"
#include "config/vless.h"

namespace {

using Json = nlohmann::ordered_json;

// The same id stands inside kLink. Change both together, or the search for kUser in the Xray test
// looks for text that was never there and passes for nothing.
const char* kUser = "0b2f6a2c-5c3e-4b8e-9d7a-1f2e3d4c5b6a";
// Supplies the id, pbk and sid that the Xray test expects to vanish, along with the address, port
// and sni that it expects to survive.
const char* kLink =
    "vless://0b2f6a2c-5c3e-4b8e-9d7a-1f2e3d4c5b6a@203.0.113.10:443?security=reality&sni=www.example.com&fp=chrome"
    "&pbk=Z87Y1OphZ7zo2w7QphSnug2fvCRwWM7sPSVzLuohtUk&sid=6baa5953e17550d3&spx=%2F&type=tcp#Home";

TEST(Redact, SettingsLoseTokenDeviceLinksAndServerIds) {
    const std::string file = R"({
  "TOKEN": "AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA",
  "deviceId": "7d444840-9dc0-11d1-b245-5ffdce74fad2",
  "locationId": 7,
  "killSwitch": true,
  "lastServerName": "Germany",
  "customServers": [
    {"id": "11111111-2222-4333-8444-555555555555", "name": "Home", "address": "203.0.113.10", "accessUrl": "LINK"},
    {"id": "aaaaaaaa-2222-4333-8444-555555555555", "name": "Work", "address": "198.51.100.7", "accessUrl": "vless://x@y:1"}
  ],
  "customServerId": "aaaaaaaa-2222-4333-8444-555555555555",
  "email": "ann@example.com"
})";
    std::string withLink = file;
    // The raw string holds LINK as a placeholder, and 4 is its length. The first match is the
    // accessUrl of the "Home" entry.
    withLink.replace(withLink.find("LINK"), 4, kLink);
    const Json out = Json::parse(nuo::config::redactSettingsJson(withLink));
    // The key is in capitals in the input, so comparing it only with a lower-case name would leave
    // the value readable.
    EXPECT_EQ(out["TOKEN"], "[redacted]");
    EXPECT_EQ(out["deviceId"], "[redacted]");
    EXPECT_EQ(out["email"], "[redacted]");
    EXPECT_EQ(out["locationId"], 7);
    EXPECT_EQ(out["killSwitch"], true);
    EXPECT_EQ(out["lastServerName"], "Germany");
    // An id becomes its position counted from one. The selected id equals that of the second
    // entry, so it turns into custom-server-2 below and still shows which server was chosen.
    EXPECT_EQ(out["customServers"][0]["id"], "custom-server-1");
    EXPECT_EQ(out["customServers"][0]["name"], "Home");
    EXPECT_EQ(out["customServers"][0]["address"], "203.0.113.10");
    EXPECT_EQ(out["customServers"][0]["accessUrl"], "[redacted]");
    EXPECT_EQ(out["customServers"][1]["accessUrl"], "[redacted]");
    EXPECT_EQ(out["customServerId"], "custom-server-2");
}

// The last input lacks its closing brace and carries a token value, so the notice must not quote
// what failed to parse.
TEST(Redact, SettingsThatAreNoObjectAreLeftOut) {
    for (const char* bad : {"", "not json", "[1,2]", "{\"token\": \"abc\""}) {
        const std::string out = nuo::config::redactSettingsJson(bad);
        EXPECT_NE(out.find("is not a JSON object; its content is left out"), std::string::npos) << bad;
        EXPECT_EQ(out.find("abc"), std::string::npos);
    }
}

TEST(Redact, XrayConfigLosesUserIdKeysAndShortIds) {
    auto cfg = nuo::config::ParseVlessLink(kLink);
    ASSERT_TRUE(cfg);
    auto doc = cfg->ToXrayJSON(10808);
    ASSERT_TRUE(doc);
    const std::string out = nuo::config::redactXrayConfig(*doc);
    // Searching the whole text catches a secret in any member; the checks after it pin the members
    // that hold one.
    for (const char* secret : {kUser, "Z87Y1OphZ7zo2w7QphSnug2fvCRwWM7sPSVzLuohtUk", "6baa5953e17550d3"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    const Json j = Json::parse(out);
    const Json& vnext = j["outbounds"][0]["settings"]["vnext"][0];
    EXPECT_EQ(vnext["address"], "203.0.113.10");
    EXPECT_EQ(vnext["port"], 443);
    EXPECT_EQ(vnext["users"][0]["id"], "[redacted]");
    const Json& reality = j["outbounds"][0]["streamSettings"]["realitySettings"];
    EXPECT_EQ(reality["publicKey"], "[redacted]");
    EXPECT_EQ(reality["shortId"], "[redacted]");
    EXPECT_EQ(reality["serverName"], "www.example.com");
    EXPECT_EQ(j["inbounds"][0]["port"], 10808);
    // Other protocols' secrets, wherever they sit.
    const Json other = Json::parse(nuo::config::redactXrayConfig(
        R"({"outbounds":[{"settings":{"servers":[{"password":"pw1","email":"a@b.c"}]},"x":{"privateKey":"k","shortIds":["s1","s2"]}}]})"));
    EXPECT_EQ(other.dump().find("pw1"), std::string::npos);
    // The array is masked element by element, so two short ids give two masks and their number
    // stays visible.
    EXPECT_EQ(other["outbounds"][0]["x"]["shortIds"], Json::array({"[redacted]", "[redacted]"}));
}

}  // namespace
