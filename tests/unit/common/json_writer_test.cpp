#include "common/json_writer.h"

#include <gtest/gtest.h>

namespace nuo {
namespace {

TEST(JsonWriter, EscapesLikeGo) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
        {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {std::string("\n\r\t\b\f\x01\x1f", 7), R"("\n\r\t\b\f\u0001\u001f")"},
        {"Привет €", "\"Привет €\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::quoteString(c.in), c.want) << c.in;
}

TEST(JsonWriter, IndentedKeepsInsertionOrderAndHasNoTrailingNewline) {
    nlohmann::ordered_json v;
    v["token"] = "x";
    v["locationId"] = 42;
    v["killSwitch"] = true;
    v["customServers"] = nlohmann::ordered_json::array({{{"id", "1"}, {"name", "a&b"}}});
    v["empty"] = nlohmann::ordered_json::object();
    v["list"] = nlohmann::ordered_json::array();
    EXPECT_EQ(json::marshalIndent(v),
              "{\n"
              "  \"token\": \"x\",\n"
              "  \"locationId\": 42,\n"
              "  \"killSwitch\": true,\n"
              "  \"customServers\": [\n"
              "    {\n"
              "      \"id\": \"1\",\n"
              "      \"name\": \"a\\u0026b\"\n"
              "    }\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"list\": []\n"
              "}");
    EXPECT_EQ(json::marshalIndent(nlohmann::ordered_json::object()), "{}");
}

TEST(JsonWriter, CompactSortedByByteOrder) {
    nlohmann::json v;
    v["b"] = 1;
    v["B"] = nullptr;
    v["a"] = {{"z", -5}, {"y", 1.5}};
    EXPECT_EQ(json::marshal(v), R"({"B":null,"a":{"y":1.5,"z":-5},"b":1})");
}

}  // namespace
}  // namespace nuo
