// nuo-vpnd: the tunnel service. Runs as root (systemd starts it through its socket unit and
// again whenever it ends), owns one tunnel manager over the Linux platform and serves root and
// the members of the group nuo-vpn on its Unix socket. SIGTERM, SIGINT or SIGHUP take the tunnel
// down, the kill switch's block with it, and end it. SIGUSR1 (a package upgrade) ends it as a
// crash would: the block and its record stay for the next start, which takes them up again
// before it serves anyone. Its state directory (systemd's StateDirectory, else /var/lib/nuo-vpn;
// --state-dir overrides) holds its log of requests and state changes, "nuo-vpnd.log", the record
// of a held block and the resolver backup. Xray and tun2socks run as the user nuo-vpn-core
// (--tunnel-user overrides), without capabilities. A member may ask it to install an update of the
// package: only what the account service's catalogue offers (its addresses are the build's;
// --account-service overrides, comma-separated), signed with the build's key.
//   nuo-vpnd [--socket PATH] [--group NAME|GID] [--state-dir DIR] [--tunnel-user NAME|UID:GID]
//            [--account-service URL[,URL...]]
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "common/event_log.h"
#include "daemon/leave_gate.h"
#include "daemon/listen_socket.h"
#include "daemon/system_update.h"
#include "daemon/protocol.h"
#include "daemon/service.h"
#include "vpn/linux/tunnel_user.h"
#include "vpn/linux/service_manager.h"
#include "vpn/tunnel.h"

namespace {

int usage() {
    std::fputs("usage: nuo-vpnd [--socket PATH] [--group NAME|GID] [--state-dir DIR] [--tunnel-user NAME|UID:GID]\n"
               "                [--account-service URL[,URL...]]\n",
               stderr);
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

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) out.push_back(std::move(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath(nuo::daemon::kSocketPath);
    std::string groupName(nuo::daemon::kGroupName);
    std::string stateDir;
    std::string tunnelUserName(nuo::vpn::kTunnelUserName);
    std::vector<std::string> accountService;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--socket") socketPath = argv[++i];
        else if (a == "--group") groupName = argv[++i];
        else if (a == "--state-dir") stateDir = argv[++i];
        else if (a == "--tunnel-user") tunnelUserName = argv[++i];
        else if (a == "--account-service") accountService = splitList(argv[++i]);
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
    const auto tunnelUser = nuo::vpn::findTunnelUser(tunnelUserName);
    if (!tunnelUser) {
        std::fprintf(stderr, "nuo-vpnd: user %s does not exist or is root (the package nuo-vpn creates it)\n",
                     tunnelUserName.c_str());
        return 1;
    }

    // Signals are taken by one thread; every other thread starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto listener = nuo::daemon::ListenSocket::open(socketPath, group);
    if (!listener) {
        std::fprintf(stderr, "nuo-vpnd: %s\n", listener.error().text().c_str());
        return 1;
    }
    // The service's own log, the block's record and the resolver backup: only root reads them
    // (directory 0700, files 0600).
    if (stateDir.empty()) {
        const char* state = std::getenv("STATE_DIRECTORY");  // systemd; several are ':'-separated
        stateDir = state != nullptr && *state != '\0' ? std::string(state).substr(0, std::string(state).find(':'))
                                                       : std::string(nuo::daemon::kStateDir);
    }
    ::mkdir(stateDir.c_str(), 0700);
    nuo::EventLog log(std::filesystem::path(stateDir) / nuo::daemon::kServiceLogName);
    log.write("service started");

    std::error_code ec;
    auto programDir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    // A block held when an earlier run ended is back in force here, before any client is served.
    nuo::vpn::ManagerTunnel tunnel(nuo::vpn::newServiceManager({
        .programDir = ec ? "." : programDir.string(),
        .stateDir = stateDir,
        .log = [&log](std::string_view text) { log.write(text); },
        .tunnelUser = *tunnelUser,
    }));
    auto updateSetup = nuo::daemon::systemPackageUpdate(nuo::api::Client::makeDefault(std::move(accountService)),
                                                        std::filesystem::path(stateDir) / "updates");
    updateSetup.log = [&log](std::string_view text) { log.write(text); };
    updateSetup.beforeInstall = [&tunnel, &log] {
        log.write("update: disconnecting before the package is installed");
        tunnel.Disconnect();
    };
    nuo::daemon::PackageUpdate updater(std::move(updateSetup));
    nuo::daemon::LeaveGate leaveGate;

    nuo::daemon::ServiceOptions options;
    options.group = group;
    options.log = &log;
    options.installUpdate = [&updater, &leaveGate](const std::string& url) {
        leaveGate.hold();
        return updater.install(url);
    };
    options.updateAnswered = [&leaveGate] { leaveGate.release(); };
    nuo::daemon::Service service(tunnel, options);
    std::thread signals([&service, &log, &updater, &leaveGate, stopSignals] {
        for (;;) {
            int sig = 0;
            sigwait(&stopSignals, &sig);
            if (sig != SIGUSR1) break;
            // Leaving for a new program (a package upgrade): nothing is undone, as in a crash. The
            // kill switch's table and its record stay, and systemd starts the new program, which
            // restores the block and clears what else this one left (its tunnel programs, their
            // routes). A stop would lift the block for the moment between the two. An update
            // installed through this service sends it from the package's scripts: the client
            // that asked hears the outcome first.
            leaveGate.leave([&log] {
                log.write("service leaving without lifting the block (SIGUSR1)");
                std::_Exit(0);
            });
        }
        updater.cancel();
        service.stop();
    });
    service.run(listener->fd());
    // The service and its wake pipe outlive the signal thread: a service that ended on its own
    // leaves the thread waiting for a signal, which this one gives it.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    log.write("service stopped");
    return 0;
}
