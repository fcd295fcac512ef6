#pragma once
// The TUN adapter this program creates (IFF_TUN, IFF_NO_PI). It exists as long as the object.
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace nuo::tun2socks {

class TunDevice {
public:
    // Both legs of every TCP connection end in the local kernel, so nothing limits the size of
    // the packets on the adapter but the IPv4 length field: the largest MTU costs a tenth of the
    // packets (and of tun2socks' CPU time) that 1500 does.
    static constexpr int kMtu = 65535;

    // The adapter with MTU kMtu, or the system's default where that is refused.
    static Result<TunDevice> create(const std::string& name);
    TunDevice(TunDevice&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
    TunDevice& operator=(TunDevice&&) = delete;
    ~TunDevice();

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    struct Address {
        uint32_t addr = 0;  // host order
        int prefixLength = 0;
    };
    // The IPv4 address the system has given the adapter, if any yet.
    std::optional<Address> address() const;

private:
    TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_ = -1;
    std::string name_;
};

}  // namespace nuo::tun2socks
