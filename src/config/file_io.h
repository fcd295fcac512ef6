#pragma once
// The few file operations the settings store and the data directory need, per operating system.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nuo::config::fileio {

// The whole content of a regular file; nullopt when it cannot be read (missing, a directory, ...).
std::optional<std::string> readAll(const std::filesystem::path& path);

// Creates or truncates path (owner-only permission bits 0600 where the system has them) and
// writes bytes. False on any failure; a partly written file is left as it is.
bool writeFile(const std::filesystem::path& path, std::string_view bytes);

// Renames from over to, replacing an existing file. False on failure.
bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

void removeFile(const std::filesystem::path& path) noexcept;

// Creates dir and its missing parents (permission bits 0755 where the system has them).
// The error reads "mkdir <path>: <reason>".
Error makeDirs(const std::filesystem::path& dir);

// The path as UTF-8 text, for messages.
std::string displayPath(const std::filesystem::path& path);

}  // namespace nuo::config::fileio
