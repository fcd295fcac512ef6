/*
 * Wraps a TUN descriptor, newly made or adopted, together with its name and frame format, and
 * closes it on destruction. Ownership passes when a TunDevice is returned; if adopt() fails, the
 * descriptor stays open with the caller. address() asks the kernel on each call, so it follows
 * later changes.
 */
#include "tun2socks/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/linux/tun_adapter.h"
#include "common/linux/unique_fd.h"
#include "tun2socks/log.h"

namespace nuo::tun2socks {
Result<TunDevice> TunDevice::create(const std::string& name) {
    auto made = createTunAdapter(name, TunFrames::offloadHeader);
    if (!made) return std::unexpected(made.error());
    // A refused MTU or offload is logged and the adapter is used all the same, still with framed
    // packets.
    if (made->mtuRefused) log(LogLevel::warn, [&] { return made->mtuRefused.text(); });
    if (made->offloadRefused) log(LogLevel::info, [&] { return made->offloadRefused.text(); });
    return TunDevice(made->fd.release(), made->name, TunFrames::offloadHeader);
}

Result<TunDevice> TunDevice::adopt(int fd) {
    auto info = tunDescriptorInfo(fd);
    if (!info) return std::unexpected(info.error());
    const int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK is added to the flags already set, which F_SETFL would otherwise clear.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return std::unexpected(Error("adapter descriptor " + std::to_string(fd) + ": " + std::strerror(errno)));
    return TunDevice(fd, info->name, info->frames);
}

TunDevice::~TunDevice() {
    if (fd_ >= 0) close(fd_);
}

std::optional<TunDevice::Address> TunDevice::address() const {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    ifreq ifr{};
    // `ifr` starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    std::optional<Address> out;
    if (ioctl(s, SIOCGIFADDR, &ifr) == 0) {
        sockaddr_in a{};
        std::memcpy(&a, &ifr.ifr_addr, sizeof a);
        // Saved before the next ioctl, because address and netmask share one union in `ifreq`.
        Address r{ntohl(a.sin_addr.s_addr), 0};
        if (ioctl(s, SIOCGIFNETMASK, &ifr) == 0) {
            std::memcpy(&a, &ifr.ifr_netmask, sizeof a);
            r.prefixLength = std::popcount(ntohl(a.sin_addr.s_addr));
            out = r;
        }
    }
    close(s);
    return out;
}

}  // namespace nuo::tun2socks
