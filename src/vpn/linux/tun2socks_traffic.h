#pragma once
// The traffic figures our tun2socks publishes (-stats fd://N), read in place of the adapter's
// counters: tun2socks ends every TCP connection in the local kernel, so each byte crosses the
// adapter twice, once per leg, and the adapter counts everything double both ways. The figures
// live in a file of memory that only we and the tun2socks we hand it to hold: no name anyone could
// open, replace or plant.
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/linux/unique_fd.h"
#include "vpn/types.h"

namespace nuo::vpn::linuxsys {

class Tun2socksTraffic {
public:
    Tun2socksTraffic() = default;
    Tun2socksTraffic(const Tun2socksTraffic&) = delete;
    Tun2socksTraffic& operator=(const Tun2socksTraffic&) = delete;

    // A fresh, empty file for a tun2socks about to start, as a descriptor to hand over; it stays
    // ours until the next prepare(). The figures of an earlier run are gone.
    Result<int> prepare();
    // The latest figures, down as received and up as sent; nothing before prepare() or while
    // the file holds no whole record.
    std::optional<AdapterStats> read() const;

private:
    mutable std::mutex mu_;  // prepare() on a connect, read() on the manager's statistics thread
    UniqueFd file_;
};

}  // namespace nuo::vpn::linuxsys
