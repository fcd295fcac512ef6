#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace nuo::utf8 {

// Decodes one code point at text[pos]. Returns its length in bytes and stores it in cp;
// for an invalid or truncated sequence returns 1 and stores -1 (one bad byte).
std::size_t decode(std::string_view text, std::size_t pos, char32_t& cp) noexcept;

bool valid(std::string_view text) noexcept;

// UTF-8 <-> UTF-16 (the texts Windows takes). Invalid input becomes U+FFFD.
std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view text);

}  // namespace nuo::utf8
