#include "app/ipv6_routes.h"

#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>

namespace nuo::app {

namespace {

constexpr std::uint32_t kRouteReject = 0x0200;  // RTF_REJECT: unreachable, prohibit, blackhole

bool parseHex(std::string_view text, std::uint32_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc{} && end == text.data() + text.size();
}

// A prefix of `length` bits (at most 3) that holds 2000::/3: its bits agree with 001.
bool coversGlobalUnicast(std::string_view destination, std::uint32_t length) {
    std::uint32_t firstByte = 0;
    if (length > 3 || destination.size() != 32 || !parseHex(destination.substr(0, 2), firstByte)) return false;
    const std::uint32_t mask = (0xFFu << (8 - length)) & 0xFFu;
    return (firstByte & mask) == (0x20u & mask);
}

}  // namespace

bool hasGlobalIPv6RouteIn(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        // destination, its length, source, its length, next hop, metric, references, use, flags, device
        std::istringstream fields(line);
        std::string destination, length, source, sourceLength, nextHop, metric, references, use, flags, device;
        if (!(fields >> destination >> length >> source >> sourceLength >> nextHop >> metric >> references >> use >>
              flags >> device)) {
            continue;
        }
        std::uint32_t prefix = 0, routeFlags = 0;
        if (!parseHex(length, prefix) || !parseHex(flags, routeFlags)) continue;
        if (device == "lo" || (routeFlags & kRouteReject) != 0) continue;
        if (coversGlobalUnicast(destination, prefix)) return true;
    }
    return false;
}

}  // namespace nuo::app
