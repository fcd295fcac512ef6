/*
 * Puts a server side into the server namespace and offers probes that measure the way to it from
 * the caller's namespace. World forks a server process and polls until its TCP port 80 listens;
 * startSocksServer does the same for a v2ray process owned by a Child, and both kinds of process
 * are killed and reaped by a destructor. The curl-based fetches turn a failed command into an
 * empty string or -1, so callers compare values. vlessLink and vlessServerStream build the two
 * ends of one connection separately and must agree on the path /ws and the name vpn.test.
 */
#include "world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace nuo::test::tunnel {

using netns::sh;

bool World::start(const std::string& serverNs, const std::string& dir, int megabytes, std::string& error,
                  const std::vector<std::string>& moreDns) {
    const std::string www = dir + "/www";
    sh("mkdir -p " + www + " && head -c " + std::to_string(megabytes) + "M /dev/urandom > " + www + "/download");
    // Hashed before the fork, so the digest is known by the time the server can hand out the file.
    downloadSha256 = sh("sha256sum " + www + "/download | cut -d' ' -f1").output;
    // Keeps what precedes the first newline; with no newline, find gives npos and substr leaves
    // the string whole.
    downloadSha256 = downloadSha256.substr(0, downloadSha256.find('\n'));
    // `ip netns exec` replaces itself with the program it is given, so pid_ stays the server's own
    // pid and the SIGKILL in ~World reaches the server and not a wrapper.
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        // Descriptor 2 is left as inherited, so the server's error messages still show up in the
        // test's output.
        dup2(devnull, 1);
        const std::string http = std::string(kHttpHost) + ":80";
        std::vector<std::string> args = {"ip", "netns", "exec", serverNs, "python3", NUO_WORLD_SERVER, "--dir", www,
                                         "--http", http, "--dns", "1.1.1.1", "--dns", "8.8.8.8"};
        for (const auto& a : moreDns) {
            args.push_back("--dns");
            args.push_back(a);
        }
        // The pointers are taken once args is complete: a later push_back could reallocate the
        // vector and leave them dangling.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("ip", argv.data());
        // Reached when execvp fails. _exit skips the atexit handlers and stdio buffers copied from
        // the parent, which must not run or be flushed twice.
        _exit(127);
    }
    // 250 tries with 20 ms between them give about 5 s, plus the time the ss commands take.
    for (int i = 0; i < 250; ++i) {
        if (sh("ip netns exec " + serverNs + " ss -Hltn 'sport = :80'").output.find("LISTEN") != std::string::npos) {
            return true;
        }
        usleep(20000);
    }
    // pid_ stays set on this path, so the destructor still ends a server that came up too slowly.
    error = "world server did not start";
    return false;
}

World::~World() {
    // The guard matters: pid_ is -1 before start or after a failed fork, and kill(-1, ...) would
    // signal all processes the caller may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// A failed fork leaves pid_ at -1. A failed exec doesn't show here: pid_ is then a child that has
// exited with 127 and waits to be reaped.
Child::Child(const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        // execvp takes non-const pointers but doesn't write through them; argv outlives the call,
        // so its strings can be used in place.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::unique_ptr<Child> startSocksServer(const std::string& serverNs, const std::string& dir, const std::string& address,
                                        int port) {
    const nlohmann::json config = {
        {"log", {{"loglevel", "none"}}},
        {"inbounds",
         {{{"listen", address},
           {"port", port},
           {"protocol", "socks"},
           {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", address}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}},
    };
    const std::string path = dir + "/socks-server.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before v2ray is started to read it.
    std::ofstream(path) << config.dump();
    auto child = std::make_unique<Child>(std::vector<std::string>{"ip", "netns", "exec", serverNs, "v2ray", "-c", path});
    for (int i = 0; i < 250; ++i) {
        if (sh("ip netns exec " + serverNs + " ss -Hltn 'sport = :" + std::to_string(port) + "'").output.find("LISTEN") !=
            std::string::npos) {
            return child;
        }
        usleep(20000);
    }
    // Leaving without the child destroys it, so a server that missed the wait is killed and not
    // left running.
    return nullptr;
}

// For "tls" and "ws" the query ends in type=ws&security=tls&sni=vpn.test&path=%2Fws; %2Fws decodes
// to the /ws that vlessServerStream configures.
std::string vlessLink(const std::string& security, const std::string& transport) {
    std::string link = std::string("vless://") + netns::kVlessUser + "@" + netns::kServerIP +
                       ":443?encryption=none&type=" + transport + "&security=" + security;
    if (security == "tls") link += "&sni=vpn.test";
    if (transport == "ws") link += "&path=%2Fws";
    return link + "#Test";
}

std::string certificateFile(const std::string& dir) { return dir + "/vpn.test.crt"; }

nlohmann::json vlessServerStream(const std::string& security, const std::string& transport, const std::string& dir) {
    nlohmann::json stream = {{"network", transport}, {"security", security}};
    if (transport == "ws") stream["wsSettings"] = {{"path", "/ws"}};
    if (security == "tls") {
        const std::string key = dir + "/vpn.test.key";
        // Clients that check names against subjectAltName ignore the CN, so the name is given in
        // both. -nodes leaves the key unencrypted, as nobody is there to type a passphrase.
        sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vpn.test -addext subjectAltName=DNS:vpn.test"
           " -keyout " + key + " -out " + certificateFile(dir) + " 2>/dev/null");
        stream["tlsSettings"] = {{"certificates", {{{"certificateFile", certificateFile(dir)}, {"keyFile", key}}}}};
    }
    return stream;
}

std::string curl(const std::string& path, int seconds) {
    // -f turns an HTTP status of 400 or above into a failing exit code, so an error page isn't
    // returned as a body.
    auto r = sh("curl -sf --noproxy '*' -m " + std::to_string(seconds) + " http://" + kHttpHost + path);
    return r.status == 0 ? r.output : "";
}

long upload(int megabytes) {
    // The pipeline's status is that of curl, its last command; the reply body is the number that
    // atol reads.
    auto r = sh("head -c " + std::to_string(megabytes) + "M /dev/urandom | curl -sf --noproxy '*' -m 60 --data-binary @- http://" +
                std::string(kHttpHost) + "/upload");
    return r.status == 0 ? std::atol(r.output.c_str()) : -1;
}

std::string downloadSha256(const std::string& path, int bytesPerSecond) {
    const std::string limit = bytesPerSecond > 0 ? " --limit-rate " + std::to_string(bytesPerSecond) : "";
    // Without pipefail the status would be that of cut, and a broken download would yield the
    // digest of the bytes that did arrive.
    auto r = sh("bash -c \"set -o pipefail; curl -sf --noproxy '*' -m 120" + limit + " http://" + std::string(kHttpHost) +
                path + " | sha256sum | cut -d' ' -f1\"");
    return r.status == 0 ? r.output.substr(0, r.output.find('\n')) : "";
}

int parallelRequests(int count) {
    std::ostringstream config;
    // One url/output pair per request. The bodies go to /dev/null, so curl's standard output holds
    // just the status codes written by -w, one a line.
    for (int i = 0; i < count; ++i) config << "url = \"http://" << kHttpHost << "/ip\"\noutput = \"/dev/null\"\n";
    const std::string file = netns::tmpDir() + "/parallel.curl";
    std::ofstream(file) << config.str();
    auto r = sh("curl -s --no-progress-meter --noproxy '*' -m 60 --parallel --parallel-immediate --parallel-max " + std::to_string(count) +
                " -w '%{http_code}\\n' -K " + file);
    int ok = 0;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) ok += line == "200";
    return ok;
}

std::string dnsAsk(const std::string& server, const std::string& device) {
    // A query for "world.test", type A, class IN.
    const unsigned char query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'w', 'o', 'r', 'l', 'd', 4,
                                   't',  'e',  's', 't', 0, 0, 1, 0, 1};
    // The query is 28 bytes: a 12-byte header, 12 for the encoded name and 4 for type and class.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // With no device the routing table picks the way out; with one, the query is tied to that
    // interface.
    if (!device.empty()) {
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size()));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    std::string out;
    unsigned char reply[512];
    if (sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof query) {
        pollfd p{fd, POLLIN, 0};
        ssize_t n = poll(&p, 1, 3000) == 1 ? recv(fd, reply, sizeof reply, 0) : -1;
        // An A record with a compressed name takes 16 bytes, so a full answer has at least 28 + 16
        // = 44. The cast keeps the comparison signed; otherwise the -1 of a timeout would become a
        // huge unsigned number and pass.
        if (n >= static_cast<ssize_t>(sizeof query) + 16 && reply[0] == 0x12 && reply[1] == 0x34) {
            char text[INET_ADDRSTRLEN] = {};
            // The address is taken from the last four bytes, which holds as long as the A record
            // ends the reply.
            inet_ntop(AF_INET, reply + n - 4, text, sizeof text);
            out = text;
        }
    }
    close(fd);
    return out;
}

long rssKiB(int pid) {
    std::istringstream in(netns::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // From "VmRSS:  5120 kB" substr(6) drops the label, and stol skips the blanks and stops
        // before the unit, giving 5120. A zombie has no such line and yields -1.
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace nuo::test::tunnel
