#pragma once
// JSON text exactly as the service, the settings file and the Xray core expect it: the escaping
// rules of Go's encoding/json (\u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as
// \ufffd), no trailing newline. nlohmann::ordered_json keeps insertion order (struct order);
// nlohmann::json keeps keys sorted by byte order.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuo::json {

// One JSON string literal, quotes included.
std::string quoteString(std::string_view text);

// Compact form: {"a":1,"b":[1,2]}.
std::string marshal(const nlohmann::json& value);
std::string marshal(const nlohmann::ordered_json& value);

// Indented form: every key and element on its own line, each level `indent` deeper; empty
// objects and arrays stay "{}" and "[]".
std::string marshalIndent(const nlohmann::json& value, std::string_view indent = "  ");
std::string marshalIndent(const nlohmann::ordered_json& value, std::string_view indent = "  ");

}  // namespace nuo::json
