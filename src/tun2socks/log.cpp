/*
 * Keeps one log level for the whole process and writes tagged lines to stderr. Writing does not
 * check the level, so callers ask logEnabled() first.
 */
#include "tun2socks/log.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace nuo::tun2socks {
namespace {
// A name's position is its level's number, so the order must match LogLevel.
constexpr std::array<std::string_view, 5> kNames = {"silent", "error", "warn", "info", "debug"};
LogLevel current = LogLevel::info;
}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == text) return static_cast<LogLevel>(i);
    }
    return std::nullopt;
}

void setLogLevel(LogLevel level) { current = level; }
// At info (3), warn (2) passes and debug (4) does not.
bool logEnabled(LogLevel level) { return level != LogLevel::silent && level <= current; }

void writeLog(LogLevel level, std::string_view text) {
    std::string_view name = kNames[static_cast<size_t>(level)];
    std::fprintf(stderr, "tun2socks %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(text.size()), text.data());
}

}  // namespace nuo::tun2socks

namespace nuo::tun2socks {

std::string ipText(uint32_t addr, uint16_t port) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255,
                  static_cast<unsigned>(port));
    return buf;
}

}  // namespace nuo::tun2socks
