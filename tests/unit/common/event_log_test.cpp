// The event log: one scrubbed, bounded line per event; rotation to one backup; many writers.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/event_log.h"
#include "common/random.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
    // Binary mode keeps line ends as they are on disk, where Windows would otherwise translate
    // them.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A fresh directory for each test, so parallel runs do not meet. Declare it before the log, which
// is then destroyed first; cleanup errors are ignored.
struct LogDir {
    fs::path dir = fs::temp_directory_path() / ("nuo-log-" + nuo::newUUIDv4());
    LogDir() { fs::create_directories(dir); }
    ~LogDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// 7123 milliseconds carry over into seconds, giving 10:15:07.123.
const auto kAt = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(10) +
                 std::chrono::minutes(15) + std::chrono::milliseconds(7123);

TEST(EventLog, LineHasUtcTimeAndScrubbedSingleLineText) {
    EXPECT_EQ(nuo::EventLog::formatLine(kAt, "state connected"), "2026-12-15T10:15:07.123Z state connected\n");
    // Each control character becomes one space, so "\r\t" leaves the two before "end".
    EXPECT_EQ(nuo::EventLog::formatLine(kAt, "error: bad\nvless://u@h:1\r\tend"),
              "2026-12-15T10:15:07.123Z error: bad [link]  end\n");
    const std::string longLine = nuo::EventLog::formatLine(kAt, std::string(5000, 'x') + "ё");
    // The 40 covers what surrounds the text: 24 characters of time, a space, the three-byte
    // ellipsis and the line break make 29.
    EXPECT_LE(longLine.size(), nuo::kEventLogMaxLine + 40);
    EXPECT_EQ(longLine.substr(longLine.size() - 4), "…\n");
}

TEST(EventLog, RotatesToOneBackupAndNeverPassesItsLimit) {
    LogDir d;
    // A line takes 33 or 34 bytes, so 100 events make about 3400 and force several rotations.
    const std::uint64_t limit = 1000;
    nuo::EventLog log(d.dir / "nuo-vpn.log", nuo::EventLogOptions{limit, [] { return std::chrono::system_clock::time_point(kAt); }});
    for (int i = 0; i < 100; ++i) {
        log.write("event " + std::to_string(i));
        ASSERT_LE(fs::file_size(log.path()), limit);
    }
    ASSERT_TRUE(fs::exists(log.backupPath()));
    EXPECT_LE(fs::file_size(log.backupPath()), limit);
    EXPECT_FALSE(fs::exists(d.dir / "nuo-vpn.log.2"));
    // Backup then current: the newest events, in order, without a gap between the two files.
    auto all = lines(log.contents(1 << 20));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "2026-12-15T10:15:07.123Z event 99");
    // The oldest events are gone, so the number of the first one left is read from its line; from
    // there to 99 there must be exactly 100 - first lines.
    const int first = std::stoi(all.front().substr(all.front().rfind(' ') + 1));
    EXPECT_EQ(static_cast<int>(all.size()), 100 - first);
    for (std::size_t k = 0; k < all.size(); ++k)
        EXPECT_EQ(all[k], "2026-12-15T10:15:07.123Z event " + std::to_string(first + static_cast<int>(k)));
    // A bounded read keeps the newest whole lines.
    auto tail = lines(log.contents(100));
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back(), "2026-12-15T10:15:07.123Z event 99");
    // Three 34-byte lines make 102, so a plain cut at 100 bytes would start inside a line; a
    // complete time shows it does not.
    EXPECT_EQ(tail.front().substr(0, 24), "2026-12-15T10:15:07.123Z");
}

TEST(EventLog, ConcurrentWritersLeaveWholeLines) {
    LogDir d;
    nuo::EventLog log(d.dir / "nuo-vpn.log");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.write("writer " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& w : writers) w.join();
    auto all = lines(readAll(log.path()));
    // Only the current file is read, so 4 × 200 lines must fit under the default limit without a
    // rotation.
    EXPECT_EQ(all.size(), 800u);
    for (const auto& l : all) EXPECT_NE(l.find(" writer "), std::string::npos) << l;
}

TEST(EventLog, MissingDirectoryIsNoError) {
    // The directory is never created: the write is dropped silently, and reading gives empty text.
    nuo::EventLog log(fs::temp_directory_path() / ("nuo-missing-" + nuo::newUUIDv4()) / "nuo-vpn.log");
    log.write("dropped");
    EXPECT_EQ(log.contents(1000), "");
}

}  // namespace
