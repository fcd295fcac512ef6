/*
 * Builds a pair of linked network namespaces with root rights, runs the current test again inside
 * the client one, and offers the probes that the inner run uses. The outer run creates the
 * topology, may add a VLESS server, starts the inner copy and judges it by its exit status and
 * log. The two runs share no memory: names and paths cross over in NUO_E_* environment variables,
 * and output comes back through log files in the temporary directory. The topology object owns the
 * namespaces, server processes and files, so it must outlive the inner run.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace nuo::test::netns {
namespace {

// Process id plus a counter, for example 4321-0 and then 4321-1, so that test binaries running
// side by side, and several topologies in one process, get different namespace and directory
// names.
std::string uniqueSuffix() {
    static std::atomic<int> counter{0};
    return std::to_string(getpid()) + "-" + std::to_string(counter++);
}

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Merges stderr into the captured output, so that on failure `error` holds the command together
// with what it complained about.
bool run(const std::string& command, std::string& error) {
    ShellResult r = sh(command + " 2>&1");
    if (r.status == 0) return true;
    error = command + ": " + r.output;
    return false;
}

}  // namespace

bool isRoot() { return geteuid() == 0; }
// Only the presence of the variable counts, not its value; startInner sets it.
bool inner() { return std::getenv("NUO_E_INNER") != nullptr; }

// Captures stdout only; a command that wants stderr as well has to redirect it itself. The status
// stays -1 when popen fails or the shell is ended by a signal, so a check for 0 also covers those
// cases.
ShellResult sh(const std::string& command) {
    ShellResult r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Each early return of nullptr destroys `t`, and the destructor then removes whatever had been
// made up to that point.
std::unique_ptr<Topology> Topology::create(std::string& error) {
    auto t = std::make_unique<Topology>();
    std::string suffix = uniqueSuffix();
    t->client = "nuoe-c-" + suffix;
    t->server = "nuoe-s-" + suffix;
    t->tmpDir = (std::filesystem::temp_directory_path() / ("nuoe-" + suffix)).string();
    std::filesystem::create_directories(t->tmpDir);
    const std::string c = "ip -n " + t->client + " ", s = "ip -n " + t->server + " ";
    // The order matters. The accept_dad default is set before the veth pair exists because new
    // interfaces take their settings from it, and the default routes come last because they need
    // wan0 up and its subnet address in place.
    const std::vector<std::string> steps = {
        "ip netns add " + t->client,
        "ip netns add " + t->server,
        // No duplicate address detection: addresses are usable at once.
        "ip netns exec " + t->client + " sysctl -qw net.ipv6.conf.default.accept_dad=0",
        "ip netns exec " + t->server + " sysctl -qw net.ipv6.conf.default.accept_dad=0",
        c + "link set lo up",
        s + "link set lo up",
        c + "link add wan0 type veth peer name wan0 netns " + t->server,
        c + "addr add 198.51.100.2/24 dev wan0",
        s + "addr add 198.51.100.1/24 dev wan0",
        c + "-6 addr add 2001:db8::2/64 dev wan0 nodad",
        s + "-6 addr add 2001:db8::1/64 dev wan0 nodad",
        c + "link set wan0 up",
        s + "link set wan0 up",
        c + "route add default via 198.51.100.1 dev wan0",
        c + "-6 route add default via 2001:db8::1 dev wan0",
    };
    for (const auto& step : steps) {
        if (!run(step, error)) return nullptr;
    }
    for (const char* a : {kServerIP, kOtherIP, "1.1.1.1", "8.8.8.8", kLanIP, kOutsideLanIP}) {
        if (!run(s + "addr add " + std::string(a) + "/32 dev lo", error)) return nullptr;
    }
    // Another test's teardown may remove an empty /etc/netns at the same moment: try again.
    const std::string resolv = "/etc/netns/" + t->client + "/resolv.conf";
    // A missing file reads as empty, so the first pass always writes. The temporary stream is
    // closed at the end of its statement, so the next check sees the finished contents. The file
    // must be there before startInner, since `ip netns exec` mounts it over /etc/resolv.conf.
    for (int i = 0; i < 5 && readFile(resolv) != kOriginalResolvConf; ++i) {
        std::error_code ec;
        std::filesystem::create_directories("/etc/netns/" + t->client, ec);
        std::ofstream(resolv) << kOriginalResolvConf;
    }
    // The server's link-local address appears once the link is up.
    for (int i = 0; i < 50 && t->serverLinkLocal.empty(); ++i) {
        // `-tentative` leaves out addresses still under duplicate detection. Output that isn't
        // JSON parses to a discarded value, which fails is_array and leads to another try, 50
        // times 20 ms or about one second of sleeping in all.
        ShellResult r = sh(s + "-6 -j addr show dev wan0 scope link -tentative");
        auto j = nlohmann::json::parse(r.output, nullptr, false);
        if (j.is_array() && !j.empty()) {
            for (const auto& a : j[0].value("addr_info", nlohmann::json::array())) t->serverLinkLocal = a.value("local", "");
        }
        if (t->serverLinkLocal.empty()) usleep(20000);
    }
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        // `ip netns exec` replaces itself with the helper, so the forked pid is the server's own
        // and killing it ends the server.
        execlp("ip", "ip", "netns", "exec", t->server.c_str(), NUO_E_HELPER, "serve", std::to_string(kTcpPort).c_str(),
               nullptr);
        // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    t->serverPid = pid;
    // The helper's own "ready" line went to /dev/null, so readiness is read from the namespace's
    // listening sockets: up to 100 tries with 20 ms between them.
    for (int i = 0; i < 100; ++i) {
        if (sh("ip netns exec " + t->server + " ss -Hltn 'sport = :" + std::to_string(kTcpPort) + "'").output.find(
                "LISTEN") != std::string::npos) {
            return t;
        }
        usleep(20000);
    }
    error = "server did not start";
    return nullptr;
}

// Needs a topology from create, because the inbound listens on kServerIP, an address that create
// puts on the server's loopback. The freedom outbound connects from inside the server namespace
// and so reaches the other loopback hosts too.
bool Topology::startVlessServer(std::string& error, const nlohmann::json& stream) {
    nlohmann::json config = {
        {"log", {{"loglevel", "none"}}},
        {"inbounds",
         {{{"listen", kServerIP},
           {"port", kVlessPort},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", kVlessUser}}}}, {"decryption", "none"}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}},
    };
    if (!stream.is_null()) config["inbounds"][0]["streamSettings"] = stream;
    std::string path = tmpDir + "/vless-server.json";
    std::ofstream(path) << config.dump();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("ip", "ip", "netns", "exec", server.c_str(), "v2ray", "-c", path.c_str(), nullptr);
        _exit(127);
    }
    vlessPid = pid;
    // Allows 250 pauses of 20 ms, five seconds, against two for the helper.
    for (int i = 0; i < 250; ++i) {
        if (sh("ip netns exec " + server + " ss -Hltn 'sport = :" + std::to_string(kVlessPort) + "'").output.find(
                "LISTEN") != std::string::npos) {
            return true;
        }
        usleep(20000);
    }
    error = "v2ray did not start";
    return false;
}

Topology::~Topology() {
    for (pid_t pid : {serverPid, vlessPid}) {
        // A server that was not started has pid -1, and kill(-1) would signal every process it may
        // reach, so the guard is essential. The servers end before the namespaces are deleted
        // because a running process keeps its namespace alive after the name is gone.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    sh("ip netns del " + client + " 2>/dev/null");
    sh("ip netns del " + server + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + client, ec);
    std::filesystem::remove("/etc/netns", ec);  // only when no other namespace keeps files there
    std::filesystem::remove_all(tmpDir, ec);
}

// The returned pid is that of `unshare`. With --kill-child, killing it also kills the first
// process of the new pid namespace, and the kernel then ends everything else in there; the crash
// test relies on this.
pid_t Topology::startInner(const std::string& phaseName) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // The phase is part of the name, giving innercrash.log and innerrecover.log, so a later phase
    // does not overwrite the log of an earlier one.
    std::string log = tmpDir + "/inner" + phaseName + ".log";
    // Resolved before the fork, since /proc/self/exe names another program once the child has
    // become `unshare`.
    std::string exe = selfExe();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setenv("NUO_E_INNER", "1", 1);
        setenv("NUO_E_CLIENT", client.c_str(), 1);
        setenv("NUO_E_SERVER", server.c_str(), 1);
        setenv("NUO_E_TMP", tmpDir.c_str(), 1);
        setenv("NUO_E_SERVER_LL", serverLinkLocal.c_str(), 1);
        setenv("NUO_E_PHASE", phaseName.c_str(), 1);
        execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "ip", "netns", "exec",
               client.c_str(), exe.c_str(), filter.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// Collects the logs of all phases, not just the one waited for.
bool Topology::waitInner(pid_t pid, std::string& log) const {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    for (const auto& f : std::filesystem::directory_iterator(tmpDir)) {
        if (f.path().extension() == ".log") log += readFile(f.path().string());
    }
    // Exit status 0 is not enough: a run whose filter matched nothing, or whose test was skipped,
    // also exits with 0 but reports 0 tests passed.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && log.find("[  PASSED  ] 1 test") != std::string::npos;
}

// A failed ASSERT returns from this function, and the topology is torn down on that path as well.
void runCurrentTestInside(bool withVlessServer, const nlohmann::json& vlessStream) {
    std::string error;
    auto topo = Topology::create(error);
    ASSERT_TRUE(topo) << error;
    if (withVlessServer) {
        ASSERT_TRUE(topo->startVlessServer(error, vlessStream)) << error;
    }
    std::string log;
    bool ok = topo->waitInner(topo->startInner(), log);
    EXPECT_TRUE(ok) << log;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}
std::string phase() { return env("NUO_E_PHASE"); }
std::string tmpDir() { return env("NUO_E_TMP"); }

namespace {

struct Target {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// An address that is neither IPv4 nor IPv6 leaves the family at 0, so socket() fails later and the
// probe returns that errno. The scope is used for IPv6 alone, where a link-local address needs an
// interface index.
Target target(const std::string& address, int port, int scopeIfIndex) {
    Target t;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&t.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        t.len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        v6->sin6_scope_id = static_cast<uint32_t>(scopeIfIndex);
        t.len = sizeof *v6;
    }
    return t;
}

// Non-blocking, so that waitFor sets the time limit. Binding to a device sends the traffic out
// through it whatever the routes prefer, which is how a test goes around the tunnel.
int openBound(const Target& t, int type, const std::string& device) {
    int fd = socket(t.addr.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && !device.empty()) {
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size()));
    }
    return fd;
}

// A result of 0 means only that poll reported something, which may be an error condition, so
// callers still have to fetch the real outcome from the socket.
int waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, 2000);
    return r == 0 ? ETIMEDOUT : r < 0 ? errno : 0;
}

}  // namespace

int tcpConnect(const std::string& address, int port, const std::string& device, int scope) {
    Target t = target(address, port, scope);
    int fd = openBound(t, SOCK_STREAM, device);
    if (fd < 0) return errno;
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&t.addr), t.len) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            err = waitFor(fd, POLLOUT);
            if (err == 0) {
                // Writability ends the attempt but does not say how; SO_ERROR holds 0 for a
                // connection made, or for instance ECONNREFUSED for one rejected.
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
    }
    close(fd);
    return err;
}

// Success means the kernel took the datagram, not that it arrived. Over IPv4 a size of 1000
// becomes a 1028-byte packet with its headers, so five of them move a byte counter past 5000.
int udpSend(const std::string& address, int port, size_t size, const std::string& device) {
    Target t = target(address, port, 0);
    int fd = openBound(t, SOCK_DGRAM, device);
    if (fd < 0) return errno;
    std::string payload(size, 'x');
    int err = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&t.addr), t.len) < 0 ? errno : 0;
    close(fd);
    return err;
}

// Any datagram that comes back counts; its contents are not compared.
int udpEcho(const std::string& address, int port, const std::string& device) {
    Target t = target(address, port, 0);
    int fd = openBound(t, SOCK_DGRAM, device);
    if (fd < 0) return errno;
    const char msg[] = "ping";
    int err = 0;
    if (sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&t.addr), t.len) < 0) {
        err = errno;
    } else if ((err = waitFor(fd, POLLIN)) == 0) {
        char buf[64];
        if (recv(fd, buf, sizeof buf, 0) < 0) err = errno;
    }
    close(fd);
    return err;
}

// Runs in the caller's own namespace. Output that isn't JSON gives a discarded value instead of an
// exception.
nlohmann::json ipJson(const std::string& args) {
    ShellResult r = sh("ip -j " + args);
    return nlohmann::json::parse(r.output, nullptr, false);
}

// A file that is missing or cannot be opened reads as an empty string. Reading to the end of the
// stream also suits /proc files, whose reported size is 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace nuo::test::netns
