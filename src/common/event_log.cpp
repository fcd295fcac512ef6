/*
 * Turns event texts into timestamped single lines and keeps them in a file with one backup.
 * write() formats the line, then gives logfile::append a size threshold and a callback that
 * rotates the files. contents() reads the backup and the current file back under the same mutex,
 * so it does not meet a rotation half done by this object.
 */
#include "common/event_log.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/scrub.h"

namespace nuo {

std::string utcTimestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // floor rounds towards the past, so ms - day is not negative even for times before 1970.
    const auto ms = floor<milliseconds>(at);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss hms{ms - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
    return buf;
}

EventLog::EventLog(std::filesystem::path path, EventLogOptions options) : path_(std::move(path)), options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

std::filesystem::path EventLog::backupPath() const {
    std::filesystem::path p = path_;
    p += ".1";
    return p;
}

std::string EventLog::formatLine(std::chrono::system_clock::time_point at, std::string_view text) {
    std::string clean = scrubSecrets(text);
    // Control characters become spaces, so a text with line breaks still takes one line. Bytes
    // from 0x80 up stay, which keeps UTF-8 intact.
    for (char& c : clean) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    if (clean.size() > kEventLogMaxLine) {
        // The limit counts bytes. A three-byte character starting at byte 1023 has a continuation
        // byte at 1024, so cut steps back to 1023 and the character is dropped whole.
        std::size_t cut = kEventLogMaxLine;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        clean.resize(cut);
        clean += "…";
    }
    return utcTimestamp(at) + " " + clean + "\n";
}

void EventLog::write(std::string_view text) {
    const std::string line = formatLine(options_.now(), text);
    std::lock_guard lock(mu_);
    // The largest size the file may have before this append. With maxBytes 262144 and a 100-byte
    // line it is 262044: a file of that size still takes the line, one byte more rotates.
    const std::uint64_t limit = options_.maxBytes > line.size() ? options_.maxBytes - line.size() : 0;
    (void)logfile::append(path_, line, limit, [this] {
        std::error_code ec;
        std::filesystem::remove(backupPath(), ec);
        std::filesystem::rename(path_, backupPath(), ec);
    });
}

std::string EventLog::contents(std::size_t maxBytes) const {
    std::string all;
    bool cut = false;
    std::lock_guard lock(mu_);
    for (const auto& p : {backupPath(), path_}) {
        std::ifstream in(p, std::ios::binary);
        char chunk[16384];
        // The last, short read fails but still delivers bytes, hence the gcount test.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            all.append(chunk, static_cast<std::size_t>(in.gcount()));
            if (all.size() > maxBytes) {  // memory stays bounded however large the files are
                all.erase(0, all.size() - maxBytes);
                cut = true;
            }
        }
    }
    if (cut) {  // the first line is a piece: start at the next whole one
        const std::size_t nl = all.find('\n');
        // Without a line end in the kept tail there is no whole line, and the result is empty.
        all.erase(0, nl == std::string::npos ? all.size() : nl + 1);
    }
    return all;
}

}  // namespace nuo
