#pragma once
// The two configuration files as a diagnostics bundle carries them: the same document with every
// secret value replaced by "[redacted]". A file that is not a JSON object is left out, with a
// note of its size in its place.
//
// settings.json: the session token, the device identifier, every custom server's link
// ("accessUrl"), and any e-mail address. The custom servers' identifiers (random UUIDs) become
// "custom-server-1", "custom-server-2", ... and "customServerId" the name of the one it selects.
// The Xray configuration: the VLESS user id ("id"), and wherever they appear, passwords, keys,
// short ids, pre-shared keys and e-mail addresses.
#include <string>
#include <string_view>

namespace nuo::config {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string redactSettingsJson(std::string_view fileContent);
std::string redactXrayConfig(std::string_view fileContent);

}  // namespace nuo::config
