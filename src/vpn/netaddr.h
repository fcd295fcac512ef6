#pragma once
// Textual IP address checks (the forms Go's net.ParseIP accepts, without zones).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace nuo::vpn {

bool isIPv4Address(std::string_view text);
bool isIPAddress(std::string_view text);  // IPv4 or IPv6
// The four bytes of a dotted IPv4 address, in text order; none for anything else.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(std::string_view text);
// Success for an IPv4 or IPv6 address, else "invalid IP address: <text>".
Error validateIP(std::string_view text);
// Whether a TCP listener bound to `address` (4 bytes IPv4 or 16 bytes IPv6, network order) takes
// connections made to 127.0.0.1: bound to 127.0.0.1 or to any address, also in the IPv4-mapped
// IPv6 form; an IPv6 listener on any address counts, since it may take IPv4 (dual stack).
bool takesLoopbackConnections(std::span<const uint8_t> address);
// A prefix length text: a decimal 8-bit number from 1 to 32, else 24.
uint8_t parsePrefixLength(std::string_view text);

}  // namespace nuo::vpn
