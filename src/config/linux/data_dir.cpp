/*
 * Derives the data directory from environment variables alone, without creating it or checking
 * that it exists; XDG_CONFIG_HOME goes before HOME.
 */
#include "config/data_dir.h"

#include <cstdlib>

namespace nuo::config {

std::filesystem::path dataDirectory() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome && *configHome) return std::filesystem::path(configHome) / "NUO VPN";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".config" / "NUO VPN";
    return "NUO VPN";
}

}  // namespace nuo::config
