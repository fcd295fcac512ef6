// Prints the median of 20 runs of configureTUNBatch, setupRoutesBatch, removeRoutesBatch and the
// kill switch's enable and disable. Runs in a fresh network namespace (needs root); the resolver
// file is a temporary one, so nothing outside the namespace changes.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vpn/linux/linux_platform.h"
#include "vpn/policy.h"
#include "vpn/types.h"

namespace {

using Clock = std::chrono::steady_clock;

// The interface lives only as long as the returned descriptor, which the caller must keep open
// during a run. The zeroed struct and the IFNAMSIZ - 1 limit leave the name terminated.
int openTun() {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "NUO-VPN-TUN", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) return -1;
    return fd;
}

// Drops whatever f returns, so the timed lambdas report failure through a captured flag.
template <class F>
double timeMs(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    // Must come before any network command: the shells started below inherit the new namespace.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "needs root (a network namespace of its own)\n");
        return 1;
    }
    for (const char* cmd : {"ip link set lo up", "ip link add wan0 type veth peer name wan1", "ip link set wan1 up", "ip addr add 198.51.100.2/24 dev wan0",
                            "ip link set wan0 up", "ip route add default via 198.51.100.1 dev wan0"}) {
        if (std::system(cmd) != 0) return 1;
    }
    auto dir = std::filesystem::temp_directory_path() / ("nuo-vpn-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    nuo::vpn::LinuxPlatformOptions opts;
    opts.resolver.resolvConf = (dir / "resolv.conf").string();
    opts.resolver.backup = (dir / "resolv.conf.backup").string();
    std::ofstream(opts.resolver.resolvConf) << "nameserver 198.51.100.1\n";
    nuo::vpn::LinuxPlatform p(opts);
    const std::vector<std::string> dns = {"1.1.1.1", "8.8.8.8"};
    // Read before a run changes the routes, while the default route is still the one through wan0.
    auto gw = p.getGatewayInfoNative();
    if (!gw) return 1;

    std::map<std::string, std::vector<double>> times;
    for (int i = 0; i < 20; ++i) {
        // A new interface for each run, so no address or route carries over from the last.
        int tun = openTun();
        if (tun < 0) return 1;
        uint32_t idx = 0;
        bool ok = true;
        times["configureTUNBatch"].push_back(timeMs([&] {
            auto r = p.configureTUNBatch("NUO-VPN-TUN", "10.0.85.2", "24", "10.0.85.1", dns);
            ok = ok && r.has_value();
            // The later steps need this index. If configuring fails, ok turns false and the route
            // set-up and the enable are skipped.
            if (r) idx = *r;
        }));
        times["setupRoutesBatch"].push_back(
            timeMs([&] { ok = ok && !p.setupRoutesBatch("203.0.113.10", gw->IP, gw->IfIndex, idx, "10.0.85.1"); }));
        // Built outside the timed call, for the same server address as the routes.
        const auto block = nuo::vpn::policyFor(nuo::vpn::state::Connected{},
                                               nuo::vpn::PolicySettings{true, "203.0.113.10", "", ""});
        times["kill switch enable"].push_back(timeMs([&] { ok = ok && !p.firewall().apply(block); }));
        // An empty policy is what switches the filters off; its result is not checked.
        times["kill switch disable"].push_back(timeMs([&] { (void)p.firewall().apply({}); }));
        times["removeRoutesBatch"].push_back(
            timeMs([&] { p.removeRoutesBatch("203.0.113.10", gw->IP, gw->IfIndex, idx, "10.0.85.1"); }));
        // Closed only after the removal has been timed, because the kernel drops the interface's
        // routes along with it.
        close(tun);
        if (!ok) {
            std::fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
    }
    std::filesystem::remove_all(dir);
    for (auto& [name, v] : times) {
        std::sort(v.begin(), v.end());
        // The mean of the two middle values of 20; the indices 9 and 10 must change with the
        // number of runs.
        std::printf("%-20s median of %zu: %7.2f ms\n", name.c_str(), v.size(), (v[9] + v[10]) / 2);
    }
    return 0;
}
