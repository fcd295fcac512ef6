#pragma once
// Writes a file that must not exist yet (owner-only where the system has permission bits), so a
// link planted at its place is never written through. Errors: "open <path>: <reason>",
// "write <path>: <reason>".
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace nuo::vpn {

Error writeNewFile(const std::filesystem::path& path, std::string_view content);

}  // namespace nuo::vpn
