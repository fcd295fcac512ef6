#include "vpn/linux/tun2socks_traffic.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/traffic_record.h"

namespace nuo::vpn::linuxsys {
namespace {
constexpr const char* kFileName = "traffic";
}

Tun2socksTraffic::~Tun2socksTraffic() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Result<std::filesystem::path> Tun2socksTraffic::prepare() {
    std::lock_guard lock(mu_);
    if (dir_.empty()) {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "nuo-tun2socks-XXXXXX").string();
        if (ec) return fail("temporary directory: " + ec.message());
        if (!mkdtemp(pattern.data())) return fail("mkdtemp " + pattern + ": " + std::strerror(errno));
        dir_ = pattern;
    }
    const std::filesystem::path file = dir_ / kFileName;
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return file;
}

std::optional<AdapterStats> Tun2socksTraffic::read() const {
    std::lock_guard lock(mu_);
    if (dir_.empty()) return std::nullopt;
    std::ifstream in(dir_ / kFileName);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto record = parseTrafficRecord(text.str());
    if (!record) return std::nullopt;
    return AdapterStats{static_cast<int64_t>(record->down), static_cast<int64_t>(record->up)};
}

}  // namespace nuo::vpn::linuxsys
