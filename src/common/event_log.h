#pragma once
// A small log of the program's own events: one line per event, "<UTC time> <text>", in a file
// that only its owner may read, rotated to one backup ("<name>.1") before it would pass its
// size limit. Every text passes scrubSecrets first and is cut to one bounded line. Safe to use
// from any thread; a failing write is dropped (the log never stops the program).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nuo {

inline constexpr std::uint64_t kEventLogMaxBytes = 256 * 1024;
inline constexpr std::size_t kEventLogMaxLine = 1024;

struct EventLogOptions {
    std::uint64_t maxBytes = kEventLogMaxBytes;
    std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

class EventLog {
public:
    explicit EventLog(std::filesystem::path path, EventLogOptions options = {});

    void write(std::string_view text);

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path backupPath() const;

    // The backup and then the current file, as one text; of a longer one the last maxBytes,
    // starting at a whole line.
    std::string contents(std::size_t maxBytes) const;

    // The line as it is written (time, scrubbed text, line end).
    static std::string formatLine(std::chrono::system_clock::time_point at, std::string_view text);

private:
    std::filesystem::path path_;
    EventLogOptions options_;
    mutable std::mutex mu_;
};

// "2026-12-15T10:15:00.123Z"
std::string utcTimestamp(std::chrono::system_clock::time_point at);

namespace logfile {
// Appends bytes to path, creating it owner-only (0600), never through a symbolic link, with a
// handle no started program inherits. Answers the file's size before the append, or nullopt
// when it could not be written.
std::optional<std::uint64_t> append(const std::filesystem::path& path, std::string_view bytes,
                                    std::uint64_t rotateAbove, const std::function<void()>& rotate);
}  // namespace logfile

}  // namespace nuo
