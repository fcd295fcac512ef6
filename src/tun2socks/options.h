#pragma once
// The command line: -device tun://NAME|fd://N -proxy socks5://HOST:PORT [-loglevel LEVEL] [-stats FILE].
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "tun2socks/log.h"

namespace nuo::tun2socks {

struct Options {
    std::string device;      // adapter name to make (tun://NAME)
    int deviceFd = -1;       // or the descriptor of an adapter made for us (fd://N)
    std::string proxyHost;   // IPv4 address text
    uint16_t proxyPort = 0;
    LogLevel logLevel = LogLevel::info;
    std::string statsFile;   // where to publish the traffic figures; empty: nowhere
};

Result<Options> parseOptions(const std::vector<std::string>& args);
inline constexpr const char* kUsage =
    "usage: tun2socks -device tun://NAME|fd://N -proxy socks5://IPV4:PORT [-loglevel silent|error|warn|info|debug] [-stats FILE]";

}  // namespace nuo::tun2socks
