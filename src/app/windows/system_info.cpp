/*
 * Answers two questions about the Windows host: the OS version as text and the user's Downloads
 * folder. Neither reports an error; when a lookup fails the caller gets plain "Windows" or
 * nullopt.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "app/diagnostics.h"

namespace nuo::app {

std::string osDescription() {
    // RtlGetVersion tells the true version; GetVersionEx answers what the manifest claims.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW v{};
    // The call reads this size to learn which structure it was given, so it must be set first.
    v.dwOSVersionInfoSize = sizeof v;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto fn = ntdll != nullptr ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                               : nullptr;
    if (fn == nullptr || fn(&v) != 0) return "Windows";
    return "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
           std::to_string(v.dwBuildNumber);
}

std::optional<std::filesystem::path> downloadsDirectory() {
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path)) || path == nullptr) {
        if (path != nullptr) CoTaskMemFree(path);
        return std::nullopt;
    }
    // out holds its own copy of the text, so the shell's buffer can be freed right away.
    std::filesystem::path out(path);
    CoTaskMemFree(path);
    std::error_code ec;
    // The error_code overload does not throw; a missing or unreadable folder ends as nullopt.
    if (!std::filesystem::is_directory(out, ec)) return std::nullopt;
    return out;
}

}  // namespace nuo::app
