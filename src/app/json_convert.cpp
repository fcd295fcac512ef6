/*
 * Checks JSON arguments against the C++ types that bound methods take, and words the error when
 * one does not fit. Conversion is strict: a value of another kind gives none instead of being
 * coerced, so the text "5" is no integer and 1 is no boolean.
 */
#include "app/json_convert.h"

#include <limits>

namespace nuo::app {

std::string jsonTypeName(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number " + v.dump();
    default: return "value";
    }
}

// `index` counts from 0 and the text from 1: index 0 with a null gives "argument 1 of Connect must
// be a string, not null".
std::string argumentError(std::string_view method, std::size_t index, std::string_view want, const Json& got) {
    std::string s = "argument ";
    s += std::to_string(index + 1);
    s += " of ";
    s += method;
    s += " must be ";
    s += want;
    s += ", not ";
    s += jsonTypeName(got);
    return s;
}

template <>
std::optional<std::string> fromJsonValue<std::string>(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

template <>
std::optional<std::int64_t> fromJsonValue<std::int64_t>(const Json& v) {
    // The library's is_number_integer() is also true for unsigned values, which need the range
    // check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still fits; one more is refused, as the cast would make it negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;  // fractions, texts and the rest are no integer
}

template <>
std::optional<bool> fromJsonValue<bool>(const Json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

}  // namespace nuo::app
