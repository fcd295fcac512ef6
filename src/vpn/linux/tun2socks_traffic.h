#pragma once
// The traffic figures our tun2socks publishes (-stats FILE), read in place of the adapter's
// counters: tun2socks ends every TCP connection in the local kernel, so each byte crosses the
// adapter twice, once per leg, and the adapter counts everything double both ways.
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "vpn/types.h"

namespace nuo::vpn::linuxsys {

class Tun2socksTraffic {
public:
    Tun2socksTraffic() = default;
    Tun2socksTraffic(const Tun2socksTraffic&) = delete;
    Tun2socksTraffic& operator=(const Tun2socksTraffic&) = delete;
    // Removes the directory of the file.
    ~Tun2socksTraffic();

    // The file a tun2socks about to start is to name with -stats, in a directory only this user
    // can enter; the figures of an earlier run are gone.
    Result<std::filesystem::path> prepare();
    // The latest figures, down as received and up as sent; nothing before prepare() or while the
    // file cannot be read.
    std::optional<AdapterStats> read() const;

private:
    mutable std::mutex mu_;  // prepare() on a connect, read() on the manager's statistics thread
    std::filesystem::path dir_;
};

}  // namespace nuo::vpn::linuxsys
