/*
 * Derives the running program's directory from its module path, falling back to "." when that path
 * is unavailable or truncated.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include "app/app.h"

namespace nuo::app {

std::filesystem::path exeDir() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return ".";
    buf.resize(n);
    return std::filesystem::path(buf).parent_path();
}

}  // namespace nuo::app
