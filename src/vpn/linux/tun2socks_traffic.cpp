#include "vpn/linux/tun2socks_traffic.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/traffic_record.h"

namespace nuo::vpn::linuxsys {

Result<int> Tun2socksTraffic::prepare() {
    UniqueFd fresh(memfd_create("nuo-tun2socks-traffic", MFD_CLOEXEC));
    if (fresh.get() < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
    std::lock_guard lock(mu_);
    file_.reset(fresh.release());
    return file_.get();
}

std::optional<AdapterStats> Tun2socksTraffic::read() const {
    std::lock_guard lock(mu_);
    if (file_.get() < 0) return std::nullopt;
    // tun2socks rewrites the record in place while we may read: a record is taken only when two
    // reads in a row agree, so no half-written one is ever shown.
    char first[128];
    char second[sizeof first];
    const ssize_t n = pread(file_.get(), first, sizeof first, 0);
    if (n <= 0 || pread(file_.get(), second, sizeof second, 0) != n || std::memcmp(first, second, static_cast<size_t>(n)) != 0)
        return std::nullopt;
    auto record = parseTrafficRecord(std::string_view(first, static_cast<size_t>(n)));
    if (!record) return std::nullopt;
    return AdapterStats{static_cast<int64_t>(record->down), static_cast<int64_t>(record->up)};
}

}  // namespace nuo::vpn::linuxsys
