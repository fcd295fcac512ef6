#pragma once
// Textual IP address checks (the forms Go's net.ParseIP accepts, without zones).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace nuo::vpn {

bool isIPv4Address(std::string_view text);
bool isIPAddress(std::string_view text);  // IPv4 or IPv6
// The four bytes of a dotted IPv4 address, in text order; none for anything else.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(std::string_view text);
// Success for an IPv4 or IPv6 address, else "invalid IP address: <text>".
Error validateIP(std::string_view text);
// A prefix length text: a decimal 8-bit number from 1 to 32, else 24.
uint8_t parsePrefixLength(std::string_view text);

}  // namespace nuo::vpn
