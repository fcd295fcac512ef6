#include "config/data_dir.h"

#include <windows.h>

#include <string>

namespace nuo::config {

std::filesystem::path dataDirectory() {
    // Read through the system (not the C runtime's copy), so non-ASCII profile paths survive.
    std::wstring appData(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetEnvironmentVariableW(L"APPDATA", appData.data(), static_cast<DWORD>(appData.size()));
        if (n < appData.size()) {
            appData.resize(n);  // 0 when unset
            break;
        }
        appData.resize(n);
    }
    if (appData.empty()) return L"NUO VPN";
    return std::filesystem::path(appData) / L"NUO VPN";
}

}  // namespace nuo::config
