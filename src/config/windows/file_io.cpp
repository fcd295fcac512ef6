/*
 * Provides whole-file reading and writing, replacement, deletion and directory creation on top of
 * Win32. Handle closes what readAll and writeFile open on every return path. Failures come back as
 * nullopt, false or an Error, except in removeFile, which ignores them.
 */
#include "config/file_io.h"

#include <windows.h>

#include <system_error>
#include <utility>

namespace nuo::config::fileio {

namespace {

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

private:
    HANDLE h_;
};

}  // namespace

// An empty file gives an empty string, not nullopt. A read error part way discards what was
// already read.
std::optional<std::string> readAll(const std::filesystem::path& path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, which is what we want.
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, n);
    }
}

bool writeFile(const std::filesystem::path& path, std::string_view bytes) {
    Handle h(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return false;
    while (!bytes.empty()) {
        // WriteFile counts in a 32-bit DWORD, so larger data goes out in pieces of at most 1 GiB.
        const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
        DWORD n = 0;
        if (!WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) return false;
        bytes.remove_prefix(n);
    }
    // Closed by hand because a failing close must count as a failed write; release keeps the
    // destructor from closing the handle again.
    return CloseHandle(h.release()) != 0;
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails, so both paths should be on the
// same one.
bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void removeFile(const std::filesystem::path& path) noexcept {
    DeleteFileW(path.c_str());
}

Error makeDirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) return {};
    // create_directories reports an existing directory given with a trailing separator as a failure.
    std::error_code probe;
    if (std::filesystem::is_directory(dir, probe)) return {};
    return Error("mkdir " + displayPath(dir) + ": " + ec.message());
}

// Goes through UTF-8 because path.string() would convert to the ANSI code page and could fail on
// other characters.
std::string displayPath(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace nuo::config::fileio
