#pragma once
// IPv4 address texts <-> the four bytes Windows records hold.
#include <optional>
#include <string>
#include <string_view>

#include "vpn/windows/syscalls.h"

namespace nuo::vpn::win {

// Dotted IPv4, or IPv4 in its IPv4-mapped IPv6 form ("::ffff:10.0.85.2"); anything else: none.
std::optional<IPv4> parseIPv4(std::string_view text);
std::string formatIPv4(const IPv4& addr);
// The address as a 32-bit number, first byte most significant (WFP's host byte order).
uint32_t hostOrder(const IPv4& addr);
// The address bytes read as a 32-bit value in memory order (network byte order for AddIPAddress).
uint32_t networkOrderValue(const IPv4& addr);

}  // namespace nuo::vpn::win
