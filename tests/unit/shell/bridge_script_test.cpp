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
    auto script = deliveryScript(lines, "nuo://app");
    EXPECT_EQ(deliveredLines(script), lines);
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_NE(script.find("typeof r !== \"function\""), std::string::npos);  // no receiver yet: nothing runs
    // Where it runs is checked before anything else: a document elsewhere gets no line.
    const std::string check =
        R"((() => { if (!(window.top === window && location.protocol + "//" + location.host === "nuo://app")) return;)";
    EXPECT_EQ(script.rfind(check, 0), 0u) << script;
}

TEST(BridgeScript, HostNamesThePlatformAndPostsThroughTheGivenFunction) {
    auto script =
        bridgeScript("(t) => window.webkit.messageHandlers.nuo.postMessage(t)", "Li\"nux", "nuo://app");
    EXPECT_NE(script.find("const send = (t) => window.webkit.messageHandlers.nuo.postMessage(t);"),
              std::string::npos);
    EXPECT_NE(script.find(R"(platform: "Li\"nux")"), std::string::npos);
    EXPECT_NE(script.find("writable: false"), std::string::npos);
    // Nothing is defined in a frame or in a document of another origin.
    EXPECT_NE(
        script.find(
            R"(if (window.__nuoHost || !(window.top === window && location.protocol + "//" + location.host === "nuo://app")) return;)"),
        std::string::npos)
        << script;
    EXPECT_EQ(script.find("addEventListener"), std::string::npos);  // no listener asked for
}

TEST(BridgeScript, AListeningHostHandsEachPostedStringToTheReceiver) {
    auto script = bridgeScript(
        "(t) => window.chrome.webview.postMessage(t)", "Windows", "https://nuo-vpn.invalid",
        "(deliver) => window.chrome.webview.addEventListener(\"message\", (e) => deliver(e.data))");
    EXPECT_NE(script.find(R"(location.host === "https://nuo-vpn.invalid")"), std::string::npos) << script;
    EXPECT_NE(script.find("((deliver) => window.chrome.webview.addEventListener(\"message\", (e) => "
                          "deliver(e.data)))((lines) => {"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("if (typeof r !== \"function\" || !Array.isArray(lines)) return;"),
              std::string::npos);
    EXPECT_NE(script.find("for (const line of lines) if (typeof line === \"string\") r(line);"),
              std::string::npos);
}

TEST(BridgeScript, TheRelayRunsInThePagesTopDocumentOnlyAndSaysWhereItRan) {
    auto script = relayScript("nuo-bridge-post", "nuo", "nuo://app");
    EXPECT_NE(
        script.find(
            R"(if (!(window.top === window && location.protocol + "//" + location.host === "nuo://app")) return;)"),
        std::string::npos)
        << script;
    EXPECT_NE(script.find(R"(window.webkit.messageHandlers["nuo"])"), std::string::npos);
    EXPECT_NE(script.find(R"(window.addEventListener("nuo-bridge-post", (e) => {)"), std::string::npos);
    EXPECT_NE(script.find("const where = { url: String(location.href), top: window.top === window };"),
              std::string::npos);
    EXPECT_NE(script.find("handler.postMessage({ ...where, text: e.detail });"), std::string::npos);
}

}  // namespace
}  // namespace nuo::shell
