#pragma once
// The world the tunnel tests and the benchmark reach through the tunnel: in the server namespace
// the HTTP server and DNS responder of world_server.py (HTTP on kOtherIP:80, DNS on 1.1.1.1 and
// 8.8.8.8), a file of random bytes to download, and helpers that run in the client namespace.
#include <memory>
#include <string>
#include <vector>

#include "../vpn_linux/netns.h"

namespace nuo::test::tunnel {

inline constexpr const char* kHttpHost = netns::kOtherIP;

class World {
public:
    // Starts the server side in `serverNs`; the download file has `megabytes` random MiB. The DNS
    // responder also answers on `moreDns` (addresses the caller put there).
    bool start(const std::string& serverNs, const std::string& dir, int megabytes, std::string& error,
               const std::vector<std::string>& moreDns = {});
    ~World();
    std::string downloadSha256;

private:
    int pid_ = -1;
};

// A program started for a test, killed and reaped when this goes.
class Child {
public:
    // argv[0] is looked up in PATH; the output goes to /dev/null.
    explicit Child(const std::vector<std::string>& argv);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// v2ray as a plain SOCKS5 server (no authentication, UDP too) on `address`:`port` in `serverNs`,
// its connections going straight out; null if it does not come up.
std::unique_ptr<Child> startSocksServer(const std::string& serverNs, const std::string& dir, const std::string& address,
                                        int port);

// A VLESS link to the test server: security "none" or "tls", transport "tcp" or "ws".
std::string vlessLink(const std::string& security, const std::string& transport);
// The server's streamSettings for the same; TLS files are made in `dir`, and SSL_CERT_FILE is
// what a client must set to trust them.
nlohmann::json vlessServerStream(const std::string& security, const std::string& transport, const std::string& dir);
std::string certificateFile(const std::string& dir);

// curl with no proxy settings; the body, or "" on failure.
std::string curl(const std::string& path, int seconds = 20);
// Posts `megabytes` random MiB; the byte count the server read, -1 on failure.
long upload(int megabytes);
// SHA-256 of a download, hex; `bytesPerSecond` above 0 stretches it out.
std::string downloadSha256(const std::string& path, int bytesPerSecond = 0);
// How many of `count` parallel requests for /ip completed with status 200.
int parallelRequests(int count);
// The A answer of a DNS query to `server` (the responder answers with the asker's address), "" if none.
std::string dnsAsk(const std::string& server, const std::string& device = "");
// Resident set of a process in KiB.
long rssKiB(int pid);

}  // namespace nuo::test::tunnel
