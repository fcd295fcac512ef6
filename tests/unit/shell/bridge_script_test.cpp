#include "shell/bridge_script.h"

#include <gtest/gtest.h>

#include "app/json_convert.h"

namespace nuo::shell {
namespace {

// The string literals passed to r(...) in a delivery script, decoded.
std::vector<std::string> deliveredLines(const std::string& script) {
    std::vector<std::string> out;
    for (size_t at = script.find(" r("); at != std::string::npos; at = script.find(" r(", at + 1)) {
        size_t start = at + 3;
        size_t end = script.find(");", start);
        // The literal ends at the first ");" that follows an unescaped closing quote.
        while (end != std::string::npos) {
            auto parsed = app::Json::parse(script.substr(start, end - start), nullptr, false);
            if (!parsed.is_discarded()) {
                out.push_back(parsed.get<std::string>());
                break;
            }
            end = script.find(");", end + 1);
        }
    }
    return out;
}

TEST(BridgeScript, DeliveryKeepsEachLineExactAndInOrder) {
    const std::vector<std::string> lines = {
        R"({"id":1,"result":"a\"b"})",
        "{\"event\":\"x\",\"data\":\"</script><script>alert(1)</script>\"}",
        "{\"id\":2,\"error\":\"line\\nbreak \xe2\x80\xa8 sep ');\"}",
        "{\"id\":3,\"result\":\"\\u0000 back\\\\slash\"}",
    };
    auto script = deliveryScript(lines);
    EXPECT_EQ(deliveredLines(script), lines);
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_NE(script.find("typeof r !== \"function\""), std::string::npos);  // no receiver yet: nothing runs
}

TEST(BridgeScript, HostNamesThePlatformAndPostsThroughTheGivenFunction) {
    auto script = bridgeScript("(t) => window.webkit.messageHandlers.nuo.postMessage(t)", "Li\"nux");
    EXPECT_NE(script.find("const send = (t) => window.webkit.messageHandlers.nuo.postMessage(t);"), std::string::npos);
    EXPECT_NE(script.find(R"(platform: "Li\"nux")"), std::string::npos);
    EXPECT_NE(script.find("writable: false"), std::string::npos);
    EXPECT_NE(script.find("if (window.__nuoHost) return;"), std::string::npos);
}

}  // namespace
}  // namespace nuo::shell
