/*
 * Writes the two counters as two named lines and reads them back. The parser takes the lines in
 * that fixed order, each through take(), and refuses anything left over.
 */
#include "common/traffic_record.h"

#include <charconv>

namespace nuo {
namespace {

// "NAME N\n" at the front of `text`; moves past it.
std::optional<uint64_t> take(std::string_view& text, std::string_view name) {
    if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != ' ') return std::nullopt;
    text.remove_prefix(name.size() + 1);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a number too large for 64 bits through ec. The line end is required
    // because "up 12" may be the front of "up 1234".
    if (ec != std::errc{} || end == text.data() || end == text.data() + text.size() || *end != '\n') {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
    return value;
}

}  // namespace

std::string formatTrafficRecord(const TrafficRecord& r) {
    return "up " + std::to_string(r.up) + "\ndown " + std::to_string(r.down) + "\n";
}

std::optional<TrafficRecord> parseTrafficRecord(std::string_view text) {
    auto up = take(text, "up");
    auto down = up ? take(text, "down") : std::nullopt;
    if (!down || !text.empty()) return std::nullopt;
    return TrafficRecord{*up, *down};
}

}  // namespace nuo
