/*
 * Creates TUN adapters and reads back the name and frame format of an existing descriptor.
 * createTunAdapter attaches an interface to a new descriptor and then configures it. Failing to
 * open or attach ends the call, whereas MTU and offload errors travel inside the returned
 * TunAdapter beside the working descriptor.
 */
#include "common/linux/tun_adapter.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace nuo {
namespace {

// Reads errno, so it belongs directly after the failing call.
Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Error setAdapterMtu(const std::string& name, int mtu) {
    // Interface settings are changed through a socket; this one carries no traffic.
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    // ifr starts zeroed and the last byte is left alone, so the name stays terminated; a longer
    // one is cut.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    if (s.get() < 0 || ioctl(s.get(), SIOCSIFMTU, &ifr) != 0) return sysError("adapter MTU " + std::to_string(mtu));
    return {};
}

}  // namespace

Result<TunAdapter> createTunAdapter(const std::string& name, TunFrames frames) {
    UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(sysError("open /dev/net/tun"));
    ifreq ifr{};
    // Packets are bare IP, without the kernel's packet information prefix.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (frames == TunFrames::offloadHeader) ifr.ifr_flags |= IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return std::unexpected(sysError("create " + name));
    // The kernel writes the final name back, and the later steps must use that one.
    std::string made(ifr.ifr_name);
    // The kernel uses the larger of the adapter's and "all"'s values: 2 (loose) wins either way.
    std::ofstream("/proc/sys/net/ipv4/conf/" + made + "/rp_filter") << "2\n";
    Error mtu = setAdapterMtu(made, kTunAdapterMtu);
    Error offload;
    if (frames == TunFrames::offloadHeader && ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM) != 0)
        offload = sysError("checksum offload on " + made);
    return TunAdapter{std::move(fd), std::move(made), std::move(mtu), std::move(offload)};
}

Result<TunDescriptorInfo> tunDescriptorInfo(int fd) {
    ifreq ifr{};
    if (ioctl(fd, TUNGETIFF, &ifr) != 0) return std::unexpected(sysError("adapter descriptor " + std::to_string(fd)));
    return TunDescriptorInfo{ifr.ifr_name, (ifr.ifr_flags & IFF_VNET_HDR) != 0 ? TunFrames::offloadHeader : TunFrames::plain};
}

}  // namespace nuo
