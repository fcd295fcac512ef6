#pragma once
// IPv4 address texts <-> in_addr.
#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

namespace nuo::vpn::linuxsys {

// Dotted IPv4, or IPv4 in its IPv4-mapped IPv6 form ("::ffff:10.0.85.2"); anything else: none.
std::optional<in_addr> parseIPv4(std::string_view text);
std::string formatIPv4(in_addr addr);

}  // namespace nuo::vpn::linuxsys
