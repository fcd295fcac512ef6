#pragma once
// The TUN adapter this program carries (IFF_TUN, IFF_NO_PI): made here, or handed over by the
// tunnel service as a descriptor. It exists as long as the object.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/linux/tun_adapter.h"

namespace nuo::tun2socks {

class TunDevice {
public:
    // The adapter with MTU kTunAdapterMtu, or the system's default where that is refused (needs
    // CAP_NET_ADMIN).
    static Result<TunDevice> create(const std::string& name);
    // The adapter behind a descriptor handed over; whoever made it set its MTU.
    static Result<TunDevice> adopt(int fd);
    TunDevice(TunDevice&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)), frames_(o.frames_) {}
    TunDevice& operator=(TunDevice&&) = delete;
    ~TunDevice();

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Whether each packet read and written starts with the virtio header.
    bool framed() const { return frames_ == TunFrames::offloadHeader; }

    struct Address {
        uint32_t addr = 0;  // host order
        int prefixLength = 0;
    };
    // The IPv4 address the system has given the adapter, if any yet.
    std::optional<Address> address() const;

private:
    TunDevice(int fd, std::string name, TunFrames frames) : fd_(fd), name_(std::move(name)), frames_(frames) {}
    int fd_ = -1;
    std::string name_;
    TunFrames frames_ = TunFrames::plain;
};

}  // namespace nuo::tun2socks
