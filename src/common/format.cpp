/*
 * Renders text and numbers for messages and decodes hexadecimal input. quote() walks its text one
 * UTF-8 character at a time and picks a short escape, a numeric escape or the original bytes for
 * each. hexLower() and hexDecode() work on their own, without UTF-8 decoding.
 */
#include "common/format.h"

#include "common/utf8.h"

namespace nuo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's unicode.IsPrint, reduced to the ranges this program can meet in practice:
// controls, the soft hyphen, line/paragraph separators, the BOM and surrogates are not printable.
bool printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    return true;
}

// Writes exactly `digits` digits, highest first and padded with zeros: 0xAD with 4 digits starts
// at shift 12 and gives 00ad. Higher bits are dropped.
void appendHexDigits(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(text, i, cp);
        // Invalid UTF-8: escape this one byte and move on by one, so decoding resumes at the very
        // next byte.
        if (cp == static_cast<char32_t>(-1)) {
            out += "\\x";
            appendHexDigits(out, static_cast<unsigned char>(text[i]), 2);
            i += 1;
            continue;
        }
        switch (cp) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (printable(cp)) {
                    out.append(text.substr(i, len));
                } else if (cp < 0x80) {
                    out += "\\x";
                    appendHexDigits(out, cp, 2);
                } else if (cp < 0x10000) {
                    out += "\\u";
                    appendHexDigits(out, cp, 4);
                } else {
                    out += "\\U";
                    appendHexDigits(out, cp, 8);
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string hexLower(std::uint64_t value) {
    // The loop below would leave zero as an empty text.
    if (value == 0) return "0";
    std::string out;
    while (value != 0) {
        // Digits come out lowest first, so each goes to the front: 0x1a0 grows as "0", "a0",
        // "1a0".
        out.insert(out.begin(), kHex[value & 0xF]);
        value >>= 4;
    }
    return out;
}

// out changes only on success, so a caller keeps its old value after false. Empty input succeeds
// and gives empty bytes.
bool hexDecode(std::string_view hex, std::string& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // An even length also guarantees that hex[i + 1] exists in the loop.
    if (hex.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "4a" gives hi 4 and lo 10, joined to the byte 0x4A.
        bytes += static_cast<char>((hi << 4) | lo);
    }
    out = std::move(bytes);
    return true;
}

}  // namespace nuo
