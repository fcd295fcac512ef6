/*
 * Encodes and decodes Base64, three bytes to four characters, by collecting each group in a 24-bit
 * value. Both directions rest on kAlphabet: the encoder indexes it, and the decoder uses a reverse
 * table built from it at compile time.
 */
#include "config/base64.h"

#include <array>
#include <cstdint>

namespace nuo::config {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its six-bit value, or -1 if it is outside the alphabet. "=" is outside too, which
// is how misplaced padding gets refused.
constexpr std::array<std::int8_t, 256> decodeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        // The shift binds tighter than the "&", so this is (v >> 18) & 63.
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==",
        // "Ma" becomes "TWE=".
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text) {
        if (c != '\r' && c != '\n') clean += c;
    }
    // Counted after the line breaks are gone, so they may fall inside a group. Empty text passes
    // and gives an empty result.
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        const bool last = i + 4 == clean.size();
        int pad = 0;
        // Padding counts only at the end of the last group. In "TQ=A" pad is 0, so the "=" is
        // looked up and refused; in "T===" pad is 2 and the second character is refused.
        if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = clean[i + static_cast<std::size_t>(j)];
            std::int8_t d = 0;
            if (j < 4 - pad) {
                d = kDecode[static_cast<unsigned char>(c)];
                if (d < 0) return std::nullopt;
            }
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // Bits below the bytes written are dropped: "TQ==" and "TR==" both give "M".
        out += static_cast<char>(v >> 16 & 0xFF);
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace nuo::config
