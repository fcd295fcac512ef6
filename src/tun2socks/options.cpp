/*
 * Turns the argument list into an Options value, or an error that quotes the offending text. The
 * loop takes arguments in pairs of name and value, and a repeated option replaces the earlier one.
 * The proxy is only stored there and taken apart after the loop, so an unknown option is reported
 * before a bad proxy.
 */
#include "tun2socks/options.h"

#include <arpa/inet.h>

#include <charconv>

namespace nuo::tun2socks {

Result<Options> parseOptions(const std::vector<std::string>& args) {
    Options o;
    std::string proxy;
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (i + 1 >= args.size()) return fail("missing value for " + name);
        const std::string& value = args[i + 1];
        if (name == "-device" || name == "--device") {
            if (value.starts_with("fd://")) {
                const std::string n = value.substr(5);
                int fd = -1;
                auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), fd);
                if (ec != std::errc{} || end != n.data() + n.size() || fd < 0) return fail("bad device descriptor: " + value);
                o.deviceFd = fd;
                o.device.clear();
                continue;
            }
            if (!value.starts_with("tun://")) return fail("device must be tun://NAME or fd://N: " + value);
            o.device = value.substr(6);
            // Each form of -device clears the other's field, so on success exactly one of the two
            // is set.
            o.deviceFd = -1;
            // Linux interface names hold at most 15 bytes and a terminating zero.
            if (o.device.empty() || o.device.size() > 15) return fail("bad device name: " + value);
        } else if (name == "-proxy" || name == "--proxy") {
            proxy = value;
        } else if (name == "-loglevel" || name == "--loglevel") {
            auto level = parseLogLevel(value);
            if (!level) return fail("unknown log level: " + value);
            o.logLevel = *level;
        } else if (name == "-stats" || name == "--stats") {
            o.statsFile = value;
        } else {
            return fail("unknown option: " + name);
        }
    }
    if (o.device.empty() && o.deviceFd < 0) return fail("-device is required");
    // A missing -proxy also ends here, as the empty string.
    if (!proxy.starts_with("socks5://")) return fail("proxy must be socks5://IPV4:PORT: " + proxy);
    const std::string hostPort = proxy.substr(9);
    const auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return fail("proxy has no port: " + proxy);
    o.proxyHost = hostPort.substr(0, colon);
    in_addr a{};
    if (inet_pton(AF_INET, o.proxyHost.c_str(), &a) != 1) return fail("proxy host must be an IPv4 address: " + proxy);
    const std::string port = hostPort.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The range is tested before the cast, which would turn 70000 into 4464.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
        return fail("bad proxy port: " + proxy);
    }
    o.proxyPort = static_cast<uint16_t>(value);
    return o;
}

}  // namespace nuo::tun2socks
