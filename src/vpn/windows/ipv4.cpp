/*
 * Turns IPv4 text into four bytes and back, and reads those bytes as either of two 32-bit numbers;
 * the mapped prefix is stripped here, the rest is left to ipv4Bytes.
 */
#include "vpn/windows/ipv4.h"

#include <cstring>

#include "vpn/netaddr.h"

namespace nuo::vpn::win {

std::optional<IPv4> parseIPv4(std::string_view text) {
    constexpr std::string_view kMapped = "::ffff:";
    if (text.size() > kMapped.size()) {
        std::string head(text.substr(0, kMapped.size()));
        for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (head == kMapped) text.remove_prefix(kMapped.size());
    }
    return ipv4Bytes(text);
}

std::string formatIPv4(const IPv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

uint32_t hostOrder(const IPv4& a) {
    return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | uint32_t{a[3]};
}

uint32_t networkOrderValue(const IPv4& a) {
    uint32_t v = 0;
    std::memcpy(&v, a.data(), sizeof v);
    return v;
}

}  // namespace nuo::vpn::win
