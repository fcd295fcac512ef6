/*
 * Converts between UTF-8 and UTF-16 and checks UTF-8. decode() holds the rules for well-formed
 * UTF-8; valid() and toUtf16() step through a text by the length it returns, which is at least 1,
 * so they always reach the end. fromUtf16() does the reverse on its own.
 */
#include "common/utf8.h"

namespace nuo::utf8 {

// pos must be below s.size(), since the first byte is read without a check.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    cp = static_cast<char32_t>(-1);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    char32_t value = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, 0xF5 and up would pass U+10FFFF, and 0x80 to
    // 0xBF are continuation bytes; none may lead.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, min = 0x80, value = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, min = 0x800, value = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, min = 0x10000, value = b0 & 0x07u;
    } else {
        return 1;
    }
    if (pos + len > s.size()) return 1;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 1;
        value = (value << 6) | (b & 0x3Fu);
    }
    // min catches overlong forms the lead byte lets through: E0 80 80 gives 0, below 0x800.
    // Surrogates are not characters of their own in UTF-8.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
    cp = value;
    return len;
}

bool valid(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        i += decode(text, i, cp);
        if (cp == static_cast<char32_t>(-1)) return false;
    }
    return true;
}

std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        i += decode(text, i, cp);
        // Each bad byte gives its own U+FFFD, so a three-byte sequence cut after two bytes gives
        // two.
        if (cp == static_cast<char32_t>(-1)) cp = 0xFFFD;
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give D83D and the lower
            // ten, 0x200, give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string fromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // Only a high surrogate directly followed by a low one makes a pair, and both units are
        // used up. A surrogate left alone becomes U+FFFD below.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace nuo::utf8
