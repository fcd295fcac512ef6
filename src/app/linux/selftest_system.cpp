// What the self-test reads off a Linux system.
#include "app/selftest.h"
#include "app/selftest_system.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/app.h"
#include "app/leak_test.h"
#include "common/linux/unique_fd.h"
#include "daemon/client.h"
#include "platform/dns_common.h"
#include "daemon/protocol.h"
#include "vpn/linux/killswitch.h"
#include "vpn/linux/linux_platform.h"
#include "vpn/linux/nft_compare.h"
#include "vpn/linux/nft_render.h"
#include "vpn/linux/proc_view.h"
#include "vpn/linux/root_manager.h"
#include "vpn/linux/tunnel_user.h"
#include "vpn/types.h"

extern char** environ;

namespace nuo::app {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives "", so adapter() then reports an MTU of 0 and no DNS servers.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A started program that is killed and reaped when this goes, if it has not been reaped.
class Child {
public:
    // Takes over the duty to reap pid; a second waitpid elsewhere would take the status away from
    // reap().
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)reap();
        }
    }
    // Waits until the program has ended and returns its raw wait status, to be read with WIFEXITED
    // and its kin. It sends no signal itself, so a caller that must not hang kills first.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the number may be given to a new process; -1 keeps the destructor from
        // killing that one.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

// Never unloaded (RTLD_NODELETE): what the library set up at load stays reachable.
class DlLibrary {
public:
    // A failed load leaves a null handle, which the bool test shows and symbol() answers with
    // null.
    explicit DlLibrary(const char* name) : h_(::dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE)) {}
    DlLibrary(const DlLibrary&) = delete;
    DlLibrary& operator=(const DlLibrary&) = delete;
    ~DlLibrary() {
        if (h_ != nullptr) ::dlclose(h_);
    }
    void* symbol(const char* name) const { return h_ != nullptr ? ::dlsym(h_, name) : nullptr; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    void* h_;
};

// Uses the system category rather than strerror, whose shared buffer another thread may overwrite.
std::string errnoText(int code) {
    return std::system_category().message(code);
}

// The Linux answers to the self-test's questions. It holds no state: each call reads the system
// afresh and releases its descriptors, lists and child process before it returns.
class LinuxSelftestSystem final : public SelftestSystem {
public:
    // "-version": what Xray and v2ray answer with their version; our tun2socks tells none. As the
    // tunnel programs' user, without privileges, as the tunnel runs them.
    Result<std::string> programVersion(const fs::path& program, std::optional<vpn::ProgramUser> user) override {
        int fds[2];
        // Close-on-exec keeps the two original pipe ends out of the started program; the copies
        // dup2 makes at 1 and 2 lack that flag and stay open across the exec.
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // The path and argv are built before the fork, because allocating memory in the child
        // could deadlock on a lock that another thread held at that moment.
        const std::string path = program.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-version"), nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls until the exec.
            ::dup2(devNull.get(), 0);
            ::dup2(writeEnd.get(), 1);
            ::dup2(writeEnd.get(), 2);
            // Not our blocked stop signals: a program that hangs must still die of them.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // The order matters: after setuid to an ordinary user the process may no longer change
            // its groups or gid. If a step fails the child exits with 126 instead of running with
            // more rights than asked, and the parent reports that no version was told.
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
                ::_exit(126);
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
            ::execve(path.c_str(), argv, environ);
            ::_exit(127);
        }
        if (pid < 0) return fail("start " + path + ": " + errnoText(errno));
        // From here the child is killed and reaped on any way out, an exception included.
        Child child(pid);
        // While the parent holds a write end, read never reports end of file, and a program that
        // had already finished would cost the full five seconds.
        writeEnd.reset();
        std::string output;
        char buf[512];
        // Five seconds at most, and only the start of what it says.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The limit is tested before a read of up to 512 bytes, so the output can reach 4095 + 512
        // = 4607 bytes but no more.
        while (output.size() < 4096) {
            // The time left is worked out anew on each round, so a program that drips out text
            // cannot stretch the deadline: after 3 seconds of output, poll gets at most 2000 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{readEnd.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<std::size_t>(n));
        }
        ::kill(pid, SIGKILL);
        // A program that has already exited keeps its exit status despite the kill. One that was
        // still running shows as ended by a signal, so WIFEXITED is false and it counts as telling
        // no version, whatever it printed.
        const int status = child.reap();
        // Without a newline find gives npos, and substr then takes the whole output.
        const std::string first = output.substr(0, output.find('\n'));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || first.empty())
            return fail("tells no version (-version)");
        return first;
    }

    // Loads the library at run time, so a system without it gets an error text here. The version
    // comes from the library's own functions, thus it is the one installed and not the one of the
    // build headers.
    Result<std::string> webRuntime() override {
        DlLibrary webkit("libwebkit2gtk-4.1.so.0");
        if (!webkit) return fail(std::string("WebKitGTK 4.1 not found: ") + ::dlerror());
        using Version = unsigned (*)();
        // These calls go through untyped pointers: Version must match the C signature, no
        // arguments and an unsigned result. A symbol that is not found is null and caught below
        // before the first call.
        auto major = reinterpret_cast<Version>(webkit.symbol("webkit_get_major_version"));
        auto minor = reinterpret_cast<Version>(webkit.symbol("webkit_get_minor_version"));
        auto micro = reinterpret_cast<Version>(webkit.symbol("webkit_get_micro_version"));
        if (!major || !minor || !micro) return fail("WebKitGTK 4.1 tells no version");
        return "WebKitGTK " + std::to_string(major()) + "." + std::to_string(minor()) + "." +
               std::to_string(micro());
    }

    // Gathers the IPv4 addresses with prefix length, the MTU and the DNS servers. The interface is
    // looked up first, so a missing one is an error and not a view without addresses.
    Result<AdapterView> adapter(std::string_view name) override {
        const std::string dev(name);
        if (::if_nametoindex(dev.c_str()) == 0) return fail("no interface " + dev + ": " + errnoText(errno));
        AdapterView v;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return fail("getifaddrs: " + errnoText(errno));
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            // getifaddrs gives one entry per address, so the same name can come up several times;
            // entries without an address have a null ifa_addr and must be skipped before the
            // family is read.
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || dev != a->ifa_name) continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            const uint32_t mask =
                a->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr) : 0;
            v.addresses.push_back(std::string(text) + "/" + std::to_string(__builtin_popcount(mask)));
        }
        ::freeifaddrs(list);
        v.mtu = static_cast<uint32_t>(
            std::strtoul(readFile("/sys/class/net/" + dev + "/mtu").c_str(), nullptr, 10));
        // These are the servers of the whole system, not of this adapter: resolv.conf does not
        // tell which interface a server belongs to.
        v.dns = parseResolvConf(readFile("/etc/resolv.conf"));
        return v;
    }

    // Our tun2socks ends every connection in the local kernel: the largest MTU.
    std::optional<uint32_t> expectedMtu() const override { return 65535; }

    // Renders the rules the asked policy should give and compares them with those nft lists now.
    // The tunnel user's id goes into the rendering, so it must come from the platform that set the
    // rules, or the comparison would show differences that are not there.
    Result<std::vector<std::string>> killSwitchDifferences(vpn::Platform& platform,
                                                           const vpn::NetworkPolicy& asked) override {
        auto listed = vpn::linuxsys::nftListKillSwitch();
        if (!listed) return fail(listed.error());
        std::optional<uid_t> user;
        if (auto u = platform.tunnelUser()) user = u->uid;
        return vpn::linuxsys::nftRuleDifferences(vpn::linuxsys::renderNftRules(asked, user, vpn::kTunName),
                                                 *listed);
    }

    // An empty outcome means connected; otherwise it carries an errno value and its text. The host
    // must be a numeric address, so no DNS query can blur the result.
    ProbeOutcome tcpConnect(const std::string& host, uint16_t port, uint32_t ifIndex,
                            std::chrono::milliseconds timeout) override {
        const platform::AddrInfoList to = platform::numericAddress(host, port, SOCK_STREAM);
        if (!to) return {EINVAL, "not an IP address: " + host};
        UniqueFd fd(::socket(to->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return {errno, errnoText(errno)};
        // Index 0 leaves the choice of interface to the routes. For another index the socket is
        // bound by name, which is what SO_BINDTODEVICE takes; if that fails the probe stops, since
        // a connection over some other interface would answer the wrong question.
        if (ifIndex != 0) {
            char name[IF_NAMESIZE] = {};
            if (::if_indextoname(ifIndex, name) == nullptr) return {errno, errnoText(errno)};
            if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name,
                             static_cast<socklen_t>(std::strlen(name))) != 0)
                return {errno, errnoText(errno)};
        }
        if (::connect(fd.get(), to->ai_addr, to->ai_addrlen) == 0) return {};
        if (errno != EINPROGRESS) return {errno, errnoText(errno)};
        pollfd p{fd.get(), POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        // A poll that runs out of time sets no errno, so the code is supplied by hand.
        if (r == 0) return {ETIMEDOUT, errnoText(ETIMEDOUT)};
        if (r < 0) return {errno, errnoText(errno)};
        // Poll also wakes for a failed attempt; SO_ERROR tells a refusal or an unreachable host
        // from a connection.
        int err = 0;
        socklen_t errLen = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen);
        if (err != 0) return {err, errnoText(err)};
        return {};
    }

    // Compares whole executable paths, so another program with the same file name does not count.
    // canonical() resolves links in the wanted path first; a program that does not exist cannot be
    // resolved and gives false.
    bool programRunning(const fs::path& program) override {
        std::error_code ec;
        const fs::path wanted = fs::canonical(program, ec);
        if (ec) return false;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string pid = e.path().filename().string();
            // In /proc the all-digit names are the processes; others, such as "self" or "meminfo",
            // would make stol throw.
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (vpn::linuxsys::executableOf(static_cast<pid_t>(std::stol(pid))) == wanted.string()) return true;
        }
        return false;
    }

    std::string errorText(uint32_t code) override { return errnoText(static_cast<int>(code)); }

    // The run ends every copy of the tunnel programs; the service's connection would go with them.
    Error tunnelFree() override {
        const std::string socket(daemon::kSocketPath);
        std::error_code ec;
        // No socket means no tunnel service to disturb, so the tunnel counts as free.
        if (!fs::is_socket(socket, ec)) return {};
        daemon::ServiceTunnel service(socket);
        const vpn::VPNStatus s = service.Status();
        // An empty state is taken as no connection, like a disconnected one. Other states,
        // connecting and reconnecting among them, refuse the run.
        if (s.State.empty() || s.State == vpn::kStateDisconnected) return {};
        return Error("the tunnel service holds a connection (" + s.State + "); disconnect it first");
    }
};

// Beside this program (a build), else where the package puts them.
std::string programDir() {
    // The tool directory beside the executable decides: if it is there, its parent is the base,
    // otherwise the installed path is.
    const fs::path here = exeDir();
    std::error_code ec;
    if (fs::is_directory(here / vpn::kToolDirName, ec)) return here.string();
    return "/usr/lib/nuo-vpn";
}

}  // namespace

std::unique_ptr<SelftestSystem> newSelftestSystem() {
    return std::make_unique<LinuxSelftestSystem>();
}

// Builds the platform and a manager on top of it, and returns both.
SelftestTunnel newSelftestTunnel(std::function<void(std::string_view, const Error&)> onStep) {
    // As a program run as root keeps its tunnel: the table goes with this process by any path.
    vpn::ManagerOptions mo;
    mo.baseDir = programDir();
    mo.tempDir = vpn::kRootTempDir;
    mo.onConnectStep = std::move(onStep);
    mo.reconnectDelays = kSelftestReconnectDelays;
    vpn::LinuxPlatformOptions po;
    // When the variable is unset, the platform options keep their default tunnel user.
    if (const char* user = std::getenv("NUO_TUNNEL_USER")) po.tunnelUser = vpn::findTunnelUser(user);
    SelftestTunnel t;
    // The manager and the returned struct share this one platform, so checks made through
    // t.platform ask the same object the manager works with.
    t.platform = std::make_shared<vpn::LinuxPlatform>(po);
    t.manager = std::make_unique<vpn::Manager>(t.platform, mo);
    return t;
}

}  // namespace nuo::app
