#pragma once
// Decoding of "application/x-www-form-urlencoded" text. Hand-written: none of the libraries of
// both builds offers the exact rule ("+" is a space, a "%" without two hex digits is an error).
#include <optional>
#include <string>
#include <string_view>

namespace nuo::config {

// "+" becomes a space and "%XX" (either case) the byte XX; nullopt when a "%" is not followed by
// two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view text);

}  // namespace nuo::config
