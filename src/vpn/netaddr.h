#pragma once
// Textual IP address checks (the forms Go's net.ParseIP accepts, without zones).
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace nuo::vpn {

bool isIPv4Address(std::string_view text);
bool isIPAddress(std::string_view text);  // IPv4 or IPv6
// Success for an IPv4 or IPv6 address, else "invalid IP address: %s".
Error validateIP(std::string_view text);
// A prefix length text: a decimal 8-bit number from 1 to 32, else 24.
uint8_t parsePrefixLength(std::string_view text);

}  // namespace nuo::vpn
