/*
 * Creates a file that must not exist yet and writes the whole content through one unshared handle,
 * turning a Windows failure into an Error that names the step and the path.
 */
#include "vpn/new_file.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace nuo::vpn {
namespace {

std::string reason() { return std::system_category().message(static_cast<int>(GetLastError())); }

std::string text(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace

Error writeNewFile(const std::filesystem::path& path, std::string_view content) {
    // CREATE_NEW fails on anything already there, a link included.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error("open " + text(path) + ": " + reason());
    size_t done = 0;
    while (done < content.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit length, so large content goes in pieces of at most 1 MiB; done
        // advances by what was really written.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
        if (!WriteFile(h, content.data() + done, chunk, &n, nullptr)) {
            // Read before CloseHandle, which may replace the last error.
            const std::string why = reason();
            CloseHandle(h);
            return Error("write " + text(path) + ": " + why);
        }
        done += n;
    }
    CloseHandle(h);
    return {};
}

}  // namespace nuo::vpn
