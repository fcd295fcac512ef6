// nuo-vpnd: the tunnel service. Runs as root (systemd starts it through its socket unit), owns
// one tunnel manager over the Linux platform and serves root and the members of the group
// nuo-vpn on its Unix socket. SIGTERM or SIGINT take the tunnel down and end it.
//   nuo-vpnd [--socket PATH] [--group NAME|GID]
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/listen_socket.h"
#include "daemon/protocol.h"
#include "daemon/service.h"
#include "vpn/linux/root_manager.h"
#include "vpn/tunnel.h"

namespace {

int usage() {
    std::fputs("usage: nuo-vpnd [--socket PATH] [--group NAME|GID]\n", stderr);
    return 2;
}

bool groupId(const std::string& name, gid_t& out) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        out = static_cast<gid_t>(std::strtoul(name.c_str(), nullptr, 10));
        return true;
    }
    const group* g = getgrnam(name.c_str());
    if (g == nullptr) return false;
    out = g->gr_gid;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath(nuo::daemon::kSocketPath);
    std::string groupName(nuo::daemon::kGroupName);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--socket") socketPath = argv[++i];
        else if (a == "--group") groupName = argv[++i];
        else return usage();
    }
    if (geteuid() != 0) {
        std::fputs("nuo-vpnd: must run as root\n", stderr);
        return 1;
    }
    gid_t group = 0;
    if (!groupId(groupName, group)) {
        std::fprintf(stderr, "nuo-vpnd: group %s does not exist (the package nuo-vpn creates it)\n", groupName.c_str());
        return 1;
    }

    // Signals are taken by one thread; every other thread starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto listener = nuo::daemon::ListenSocket::open(socketPath, group);
    if (!listener) {
        std::fprintf(stderr, "nuo-vpnd: %s\n", listener.error().text().c_str());
        return 1;
    }
    std::error_code ec;
    auto programDir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    nuo::vpn::ManagerTunnel tunnel(nuo::vpn::newRootManager(ec ? "." : programDir.string()));
    nuo::daemon::ServiceOptions options;
    options.group = group;
    nuo::daemon::Service service(tunnel, options);
    std::thread([&service, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        service.stop();
    }).detach();
    service.run(listener->fd());
    return 0;
}
