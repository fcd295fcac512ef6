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
#include <fstream>
#include <string>

#include "common/linux/unique_fd.h"
#include "tun2socks/log.h"

namespace nuo::tun2socks {
namespace {

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Packets this program writes into the adapter come from anywhere (the far end of a connection),
// so strict reverse-path filtering would drop them: the adapter takes the loose mode, which is
// what counts whatever "all" says (the kernel uses the larger of the two values).
void loosenReversePathFilter(const std::string& name) {
    std::ofstream("/proc/sys/net/ipv4/conf/" + name + "/rp_filter") << "2\n";
}

void setMtu(const std::string& name, int mtu) {
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    if (s.get() < 0 || ioctl(s.get(), SIOCSIFMTU, &ifr) != 0) {
        log(LogLevel::warn, [&] { return "adapter MTU " + std::to_string(mtu) + ": " + std::strerror(errno); });
    }
}

}  // namespace

Result<TunDevice> TunDevice::create(const std::string& name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(sysError("open /dev/net/tun"));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        Error e = sysError("create " + name);
        close(fd);
        return std::unexpected(e);
    }
    TunDevice d(fd, ifr.ifr_name);
    loosenReversePathFilter(d.name_);
    setMtu(d.name_, kMtu);
    return d;
}

TunDevice::~TunDevice() {
    if (fd_ >= 0) close(fd_);
}

std::optional<TunDevice::Address> TunDevice::address() const {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    std::optional<Address> out;
    if (ioctl(s, SIOCGIFADDR, &ifr) == 0) {
        sockaddr_in a{};
        std::memcpy(&a, &ifr.ifr_addr, sizeof a);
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
