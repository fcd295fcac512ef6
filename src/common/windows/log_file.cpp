#include <windows.h>

#include "common/event_log.h"

namespace nuo::logfile {
namespace {

// The data directory lies in the user's own profile, whose permissions the file inherits; the
// handle is not inheritable (no security attributes), so no started program keeps it.
HANDLE openLog(const std::filesystem::path& path) {
    return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

std::optional<std::uint64_t> append(const std::filesystem::path& path, std::string_view bytes,
                                    std::uint64_t rotateAbove, const std::function<void()>& rotate) {
    HANDLE h = openLog(path);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        CloseHandle(h);
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > rotateAbove && size.QuadPart > 0) {
        CloseHandle(h);
        rotate();
        h = openLog(path);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        if (!GetFileSizeEx(h, &size)) size.QuadPart = 0;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0) break;
        done += n;
    }
    CloseHandle(h);
    return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace nuo::logfile
