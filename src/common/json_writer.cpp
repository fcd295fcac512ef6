/*
 * Serializes nlohmann JSON values to text with a recursive walk of its own. The public functions
 * go through render(), which owns the output and the indentation prefix; write() receives both by
 * reference and passes them down to each nested value. Strings and object keys share
 * appendString(), so both get the same escapes. An empty indent selects the compact form.
 */
#include "common/json_writer.h"

#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace nuo::json {

namespace {

// nlohmann's dump() escapes differently from Go (no \u003c etc., raw U+2028, and it either throws
// on or drops invalid UTF-8), so the values are walked here.
void appendString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(s, i, cp);
        if (cp == static_cast<char32_t>(-1)) {
            out += "\\ufffd";
            i += 1;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case 0x2028: out += "\\u2028"; break;
            case 0x2029: out += "\\u2029"; break;
            default:
                if (cp < 0x20) {
                    out += "\\u00";
                    out += kHex[cp >> 4];
                    out += kHex[cp & 0xF];
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
}

void appendFloat(std::string& out, double v) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    // Shortest text that reads back to the same double, as Go writes it for ordinary magnitudes.
    for (int precision = 1; precision <= 17; ++precision) {
        // 0.1 already matches at precision 1, while 0.1 + 0.2 needs all 17 digits. 17 significant
        // digits suffice for any finite double, so buf ends with a text that reads back exactly.
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    out += buf;
}

// Appends v and everything below it. On entry prefix is the indentation of the line v starts on,
// and it has the same value again on return; siblings rely on that. Each nesting level costs one
// recursion.
template <class Json>
void write(std::string& out, const Json& v, std::string_view indent, std::string& prefix) {
    const bool pretty = !indent.empty();
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: appendFloat(out, v.template get<double>()); return;
        case nlohmann::json::value_t::string: appendString(out, v.template get_ref<const std::string&>()); return;
        // Neither kind has a JSON form, so null keeps the surrounding text valid.
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded: out += "null"; return;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object: break;
    }
    const bool isObject = v.is_object();
    out += isObject ? '{' : '[';
    // Returning before prefix grows keeps empty containers on one line in the indented form too.
    if (v.empty()) {
        out += isObject ? '}' : ']';
        return;
    }
    // Children sit one level deeper. For {"a":[1]} with a two-space indent, "a" is written after
    // two spaces and 1 after four.
    prefix.append(indent);
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
            out += '\n';
            out += prefix;
        }
        // key() may be called on object iterators only; on an array it throws.
        if (isObject) {
            appendString(out, it.key());
            out += pretty ? ": " : ":";
        }
        write(out, *it, indent, prefix);
    }
    // Step back before the closing bracket, so it lines up with the line that opened the
    // container.
    prefix.resize(prefix.size() - indent.size());
    if (pretty) {
        out += '\n';
        out += prefix;
    }
    out += isObject ? '}' : ']';
}

// json and ordered_json are distinct types; the template lets one walk serve both, each in its own
// key order.
template <class Json>
std::string render(const Json& v, std::string_view indent) {
    std::string out;
    std::string prefix;
    write(out, v, indent, prefix);
    return out;
}

}  // namespace

std::string quoteString(std::string_view text) {
    std::string out;
    appendString(out, text);
    return out;
}

std::string marshal(const nlohmann::json& value) { return render(value, ""); }
std::string marshal(const nlohmann::ordered_json& value) { return render(value, ""); }
std::string marshalIndent(const nlohmann::json& value, std::string_view indent) { return render(value, indent); }
std::string marshalIndent(const nlohmann::ordered_json& value, std::string_view indent) { return render(value, indent); }

}  // namespace nuo::json
