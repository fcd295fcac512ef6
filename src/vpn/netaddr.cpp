// Hand-written: the standard library has no address parser and inet_pton is OS-specific.
#include "vpn/netaddr.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace nuo::vpn {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Takes exactly four dot-separated decimal parts that fill the whole text. A part stops after
// three digits, so value cannot overflow and a fourth digit fails as a missing dot: "1234.0.0.1"
// is refused at the '4'.
bool isIPv4Address(std::string_view s) {
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        int value = 0;
        while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
        size_t len = i - start;
        // Leading zeros are rejected: "010" would mean octal to some readers.
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
        if (++parts == 4) return i == s.size();
        if (i >= s.size() || s[i] != '.') return false;
        ++i;
    }
}

// Tries IPv4 first, then counts 16-bit IPv6 groups around at most one "::". A zone suffix such as
// "%1" or brackets make the text invalid.
bool isIPAddress(std::string_view s) {
    if (isIPv4Address(s)) return true;
    if (s.size() < 2) return false;
    int groups = 0;
    bool ellipsis = false;
    size_t i = 0;
    if (s.starts_with("::")) {
        ellipsis = true;
        i = 2;
        if (i == s.size()) return true;
    }
    while (i < s.size()) {
        size_t start = i;
        while (i < s.size() && isHex(s[i]) && i - start < 5) ++i;
        if (i < s.size() && s[i] == '.') {
            // Embedded IPv4 as the last 32 bits.
            if (!isIPv4Address(s.substr(start))) return false;
            groups += 2;
            i = s.size();
            break;
        }
        size_t len = i - start;
        if (len == 0 || len > 4) return false;
        ++groups;
        if (i == s.size()) break;
        if (s[i] != ':') return false;
        ++i;
        if (i < s.size() && s[i] == ':') {
            if (ellipsis) return false;
            ellipsis = true;
            ++i;
            if (i == s.size()) break;
        } else if (i == s.size()) {
            // A single colon at the end, as in "1:2:", has no group after it.
            return false;
        }
    }
    // "::" must stand for at least one group, so seven written groups are the most beside it;
    // without it all eight are needed.
    return ellipsis ? groups < 8 : groups == 8;
}

// The check up front keeps part at 3 or below and each value within a byte, so the loop needs no
// checks of its own.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(std::string_view text) {
    if (!isIPv4Address(text)) return std::nullopt;
    std::array<uint8_t, 4> out{};
    size_t part = 0;
    int value = 0;
    for (char c : text) {
        if (c == '.') {
            out[part++] = static_cast<uint8_t>(value);
            value = 0;
        } else {
            value = value * 10 + (c - '0');
        }
    }
    // No dot follows the fourth part, so it is stored here.
    out[part] = static_cast<uint8_t>(value);
    return out;
}

Error validateIP(std::string_view text) {
    if (isIPAddress(text)) return {};
    return Error("invalid IP address: " + std::string(text));
}

bool takesLoopbackConnections(std::span<const uint8_t> address) {
    constexpr std::array<uint8_t, 4> loopback{127, 0, 0, 1}, any{0, 0, 0, 0};
    auto isV4 = [&](std::span<const uint8_t> v4) {
        return std::ranges::equal(v4, loopback) || std::ranges::equal(v4, any);
    };
    if (address.size() == 4) return isV4(address);
    if (address.size() != 16) return false;
    constexpr std::array<uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto head = address.first(12), tail = address.last(4);
    if (std::ranges::equal(head, mapped)) return isV4(tail);
    return std::ranges::all_of(address, [](uint8_t b) { return b == 0; });
}

// Falls back to 24 for anything but a whole number from 1 to 32: "16" gives 16, while "", "0",
// "33", "300" and "16x" give 24.
uint8_t parsePrefixLength(std::string_view text) {
    uint8_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 32) return 24;
    return value;
}

}  // namespace nuo::vpn
