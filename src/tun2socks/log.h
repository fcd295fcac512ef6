#pragma once
// Leveled messages on standard error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuo::tun2socks {

enum class LogLevel { silent, error, warn, info, debug };

std::optional<LogLevel> parseLogLevel(std::string_view text);
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void writeLog(LogLevel level, std::string_view text);

// The text is built only when the level is on.
template <class MakeText>
void log(LogLevel level, MakeText&& make) {
    if (logEnabled(level)) writeLog(level, make());
}

std::string ipText(uint32_t addr, uint16_t port);

}  // namespace nuo::tun2socks
