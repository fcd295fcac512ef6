/*
 * Converts between UTF-8 and UTF-16 in two passes, one to measure and one to fill, and formats
 * status codes; lengths are passed explicitly, so embedded zero characters survive.
 */
#include "shell/windows/text.h"

#include <windows.h>

#include <cstdio>

namespace nuo::shell {

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string hresultText(long code) {
    char buf[16];
    // The unsigned cast prints a negative code by its bits: -2147024894 gives 0x80070002.
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(code));
    return buf;
}

}  // namespace nuo::shell
