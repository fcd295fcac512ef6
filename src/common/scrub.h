#pragma once
// Removes what looks like a secret from a text that is about to be logged or handed to support:
// links ("vless://...", also URL-encoded; http(s) addresses keep their host only), UUIDs, e-mail
// addresses and long random-looking runs (session tokens, keys, protected blobs). Callers pass
// fixed texts and safe fields; this is the second line of defence for texts that quote others
// (an error text may carry a link).
#include <string>
#include <string_view>

namespace nuo {

inline constexpr std::string_view kScrubbedLink = "[link]";
inline constexpr std::string_view kScrubbedUUID = "[uuid]";
inline constexpr std::string_view kScrubbedEmail = "[email]";
inline constexpr std::string_view kScrubbedSecret = "[redacted]";

std::string scrubSecrets(std::string_view text);

}  // namespace nuo
