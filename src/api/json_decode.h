#pragma once
// Reading the service's JSON into records the way the service's own clients read it: keys matched
// exactly or else without regard to case, unknown keys ignored, null leaves a field at its zero
// value, and a value of the wrong type rejects the whole record with a decoder message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace nuo::api::detail {

// "string", "number", "bool", "object", "array" or "null".
std::string_view jsonKind(const nlohmann::json& v);

// The decoder message for a value of the wrong kind.
Error typeError(const nlohmann::json& v, std::string_view target);

// Parses raw JSON text; the error carries the parser's message without its exception prefix.
Result<nlohmann::json> parseText(std::string_view text);

class ObjectReader {
public:
    // `record` names the record in messages ("User"). A null value reads as an empty object.
    ObjectReader(const nlohmann::json& value, std::string_view record);

    void text(std::string_view key, std::string& out);
    void boolean(std::string_view key, bool& out);
    void int64(std::string_view key, std::int64_t& out);
    void number(std::string_view key, double& out);
    // The member's value, or nullptr when it is absent or null.
    const nlohmann::json* raw(std::string_view key);
    void setError(Error err);

    // The first error met, or an empty Error.
    const Error& error() const { return err_; }

private:
    const nlohmann::json* find(std::string_view key) const;
    std::string where(std::string_view key) const;

    const nlohmann::json& value_;
    std::string record_;
    Error err_;
};

}  // namespace nuo::api::detail
