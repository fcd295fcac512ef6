/*
 * Builds the one-line system description and finds the user's download directory. Both read
 * KEY=value files through the same helpers, where an empty text stands for a missing file, key or
 * variable, so callers fall back with plain empty() tests.
 */
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/diagnostics.h"

namespace nuo::app {
namespace fs = std::filesystem;

namespace {

// A value of os-release or user-dirs.dirs: KEY="value" or KEY=value.
std::string shellValue(std::string_view line, std::string_view key) {
    // The size test comes before the index, so a line that is just the key is not read past its
    // end. The '=' test keeps NAME from matching NAME_X=1.
    if (line.substr(0, key.size()) != key || line.size() <= key.size() || line[key.size()] != '=') return {};
    std::string v(line.substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
}

std::string fileValue(const fs::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (std::string v = shellValue(line, key); !v.empty()) return v;
    }
    return {};
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

}  // namespace

std::string osDescription() {
    std::string out = "Linux";
    utsname u{};
    if (uname(&u) == 0) out = std::string(u.sysname) + " " + u.release + " " + u.machine;
    if (std::string pretty = fileValue("/etc/os-release", "PRETTY_NAME"); !pretty.empty()) out += " (" + pretty + ")";
    return out;
}

std::optional<fs::path> downloadsDirectory() {
    const std::string home = env("HOME");
    const std::string config = !env("XDG_CONFIG_HOME").empty() ? env("XDG_CONFIG_HOME") : home.empty() ? "" : home + "/.config";
    std::string dir;
    if (!config.empty()) {
        dir = fileValue(fs::path(config) / "user-dirs.dirs", "XDG_DOWNLOAD_DIR");
        // The file holds the variable unexpanded: with HOME=/home/u, "$HOME/Files" loses its first
        // five characters and becomes "/home/u/Files".
        if (dir.rfind("$HOME", 0) == 0) dir = home + dir.substr(5);
    }
    // A configured directory that does not exist is not replaced by this default; the result is
    // then nullopt.
    if (dir.empty() && !home.empty()) dir = home + "/Downloads";
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return std::nullopt;
    return fs::path(dir);
}

}  // namespace nuo::app
