#pragma once
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding) for the stored token. Own code because the
// Windows build has no OpenSSL and the decoder must accept exactly what Go's StdEncoding accepts.
#include <optional>
#include <string>
#include <string_view>

namespace nuo::config {

std::string base64Encode(std::string_view bytes);

// nullopt for text that is not padded Base64. Line breaks (\r, \n) anywhere are skipped; bits
// left over in the last group need not be zero.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace nuo::config
