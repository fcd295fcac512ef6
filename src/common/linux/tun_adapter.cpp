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

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

Result<UniqueFd> createTunAdapter(const std::string& name) {
    UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(sysError("open /dev/net/tun"));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return std::unexpected(sysError("create " + name));
    // The kernel uses the larger of the adapter's and "all"'s values: 2 (loose) wins either way.
    std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + ifr.ifr_name + "/rp_filter") << "2\n";
    return fd;
}

Result<std::string> tunAdapterName(int fd) {
    ifreq ifr{};
    if (ioctl(fd, TUNGETIFF, &ifr) != 0) return std::unexpected(sysError("adapter descriptor " + std::to_string(fd)));
    return std::string(ifr.ifr_name);
}

Error setAdapterMtu(const std::string& name, int mtu) {
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    if (s.get() < 0 || ioctl(s.get(), SIOCSIFMTU, &ifr) != 0)
        return sysError("adapter MTU " + std::to_string(mtu));
    return {};
}

}  // namespace nuo
