#pragma once
// The per-user data directory that holds "settings.json".
#include <filesystem>
#include <ostream>

namespace nuo::config {

// Windows: %APPDATA%\NUO VPN. Linux: $XDG_CONFIG_HOME/NUO VPN, else $HOME/.config/NUO VPN.
// Without the variable (unset or empty): "NUO VPN" relative to the working directory.
std::filesystem::path dataDirectory();

// Creates dir with its missing parents. On failure writes
// "Warning: cannot create data directory: " + the error and a line end to warnings; false.
bool ensureDataDirectory(const std::filesystem::path& dir, std::ostream& warnings);
bool ensureDataDirectory(const std::filesystem::path& dir);  // warnings to the standard error stream

}  // namespace nuo::config
