#pragma once
// The traffic figures tun2socks publishes for the tunnel manager, as a small text file: what the
// applications sent through the tunnel and what they received, in bytes ("up N\ndown N\n").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuo {

struct TrafficRecord {
    uint64_t up = 0, down = 0;
    bool operator==(const TrafficRecord&) const = default;
};

std::string formatTrafficRecord(const TrafficRecord& r);
// Nothing for any text formatTrafficRecord does not make (a file cut short, say).
std::optional<TrafficRecord> parseTrafficRecord(std::string_view text);

}  // namespace nuo
