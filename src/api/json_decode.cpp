/*
 * Reads typed members out of JSON objects and words the errors when a value does not fit. A caller
 * builds an ObjectReader over a value, makes one call per member and asks error() at the end. The
 * first error sticks and later reads leave their targets untouched, so no check is needed between
 * calls. The reader keeps a reference to the value, which must outlive it.
 */
#include "api/json_decode.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/json_parse.h"

namespace nuo::api::detail {

std::string_view jsonKind(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "number";
        case nlohmann::json::value_t::object: return "object";
        case nlohmann::json::value_t::array: return "array";
        default: return "null";
    }
}

// For a number where text was expected, the target "User.email of type string" gives "json: cannot
// unmarshal number into User.email of type string".
Error typeError(const nlohmann::json& v, std::string_view target) {
    std::string text = "json: cannot unmarshal ";
    text += jsonKind(v);
    text += " into ";
    text += target;
    return Error(std::move(text));
}

Result<nlohmann::json> parseText(std::string_view text) {
    // Empty or blank text gets the same message that callers use for an absent content, without
    // reaching the parser.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return fail("unexpected end of JSON input");
    }
    return json::parseBounded(text);
}

ObjectReader::ObjectReader(const nlohmann::json& value, std::string_view record) : value_(value), record_(record) {
    if (!value.is_object() && !value.is_null()) err_ = typeError(value, record_);
}

const nlohmann::json* ObjectReader::find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    // An exact match wins over one that differs in case, whatever their order in the object.
    if (auto it = value_.find(key); it != value_.end()) return &*it;
    auto lowerEq = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // tolower is undefined for negative values, which a signed char holds for bytes
                   // outside ASCII.
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (auto it = value_.begin(); it != value_.end(); ++it) {
        // Members are stored sorted by key, so with "EMAIL" and "Email" both present a search for
        // "email" takes "EMAIL".
        if (lowerEq(it.key(), key)) return &*it;
    }
    return nullptr;
}

std::string ObjectReader::where(std::string_view key) const { return record_ + "." + std::string(key); }

const nlohmann::json* ObjectReader::raw(std::string_view key) {
    const nlohmann::json* v = find(key);
    return v && !v->is_null() ? v : nullptr;
}

void ObjectReader::setError(Error err) {
    if (!err_) err_ = std::move(err);
}

void ObjectReader::text(std::string_view key, std::string& out) {
    const nlohmann::json* v = raw(key);
    if (!v || err_) return;
    if (!v->is_string()) return setError(typeError(*v, where(key) + " of type string"));
    out = v->get<std::string>();
}

void ObjectReader::boolean(std::string_view key, bool& out) {
    const nlohmann::json* v = raw(key);
    if (!v || err_) return;
    if (!v->is_boolean()) return setError(typeError(*v, where(key) + " of type bool"));
    out = v->get<bool>();
}

void ObjectReader::int64(std::string_view key, std::int64_t& out) {
    const nlohmann::json* v = raw(key);
    if (!v || err_) return;
    // The library's is_number_integer is true for unsigned values as well, hence the second test.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Unsigned values fit up to 9223372036854775807. One more falls to the next branch, as
        // does a fraction such as 1.5, and the message quotes the number.
        out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else if (v->is_number()) {
        setError(Error("json: cannot unmarshal number " + v->dump() + " into " + where(key) + " of type int64"));
    } else {
        setError(typeError(*v, where(key) + " of type int64"));
    }
}

void ObjectReader::number(std::string_view key, double& out) {
    const nlohmann::json* v = raw(key);
    if (!v || err_) return;
    // Integers are accepted too; beyond 2^53 a double may not hold them exactly.
    if (!v->is_number()) return setError(typeError(*v, where(key) + " of type float64"));
    out = v->get<double>();
}

}  // namespace nuo::api::detail
