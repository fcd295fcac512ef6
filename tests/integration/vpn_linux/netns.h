#pragma once
// Test topology in network namespaces the test makes and deletes:
//   client namespace  wan0 198.51.100.2/24, 2001:db8::2/64, default route via 198.51.100.1
//   server namespace  wan0 198.51.100.1/24, 2001:db8::1/64; on lo the VPN server 203.0.113.10,
//                     another host 203.0.113.20, 1.1.1.1, 8.8.8.8, 192.168.77.1, 172.32.0.1
// The code under test runs inside the client namespace: the test binary re-runs the current test
// through `unshare --pid --fork --kill-child --mount-proc ip netns exec CLIENT`, so it sees its
// own /etc/resolv.conf (from /etc/netns/CLIENT) and its own process list.
#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nuo::test::netns {

inline constexpr const char* kGateway = "198.51.100.1";
inline constexpr const char* kServerIP = "203.0.113.10";
inline constexpr const char* kOtherIP = "203.0.113.20";
inline constexpr const char* kLanIP = "192.168.77.1";
inline constexpr const char* kOutsideLanIP = "172.32.0.1";
inline constexpr const char* kServerIPv6 = "2001:db8::1";
inline constexpr const char* kWan = "wan0";
inline constexpr int kTcpPort = 7000;
inline constexpr const char* kOriginalResolvConf = "nameserver 198.51.100.1\n";
inline constexpr const char* kVlessUser = "6a0b5b3e-5f0b-4c4e-9d4a-1f6f7c3b2a10";
inline constexpr int kVlessPort = 443;

bool isRoot();
bool inner();  // true in the re-run inside the client namespace

struct ShellResult {
    int status = -1;
    std::string output;
};
ShellResult sh(const std::string& command);

class Topology {
public:
    static std::unique_ptr<Topology> create(std::string& error);
    ~Topology();
    std::string client, server, tmpDir, serverLinkLocal;
    pid_t serverPid = -1;
    pid_t vlessPid = -1;

    // Debian's v2ray as a VLESS server on the VPN server address; `stream` is its inbound's
    // streamSettings (none: plain TCP).
    bool startVlessServer(std::string& error, const nlohmann::json& stream = nullptr);

    // Starts the current test again inside; phase is handed to it as NUO_E_PHASE.
    pid_t startInner(const std::string& phase = "") const;
    // Waits; true when the inner run passed. Its output goes to `log`.
    bool waitInner(pid_t pid, std::string& log) const;
};

// For the outer run: topology, the test inside, teardown; fails the test with the inner output.
void runCurrentTestInside(bool withVlessServer = false, const nlohmann::json& vlessStream = nullptr);

// Inner side.
std::string env(const char* name);  // NUO_E_* value
std::string phase();
std::string tmpDir();
// 0 when a TCP connection was made, else the errno (ETIMEDOUT after 2 s).
int tcpConnect(const std::string& address, int port, const std::string& device = "", int ifIndexForLinkLocal = 0);
// 0 when the UDP echo came back within 2 s, else the errno.
int udpEcho(const std::string& address, int port, const std::string& device = "");
// 0 when the datagram could be sent, else the errno.
int udpSend(const std::string& address, int port, size_t size, const std::string& device = "");
nlohmann::json ipJson(const std::string& args);
std::string readFile(const std::string& path);

}  // namespace nuo::test::netns

#define NUO_RUN_INSIDE_CLIENT_NAMESPACE_IMPL(WITH_VLESS)                               \
    do {                                                                \
        if (!::nuo::test::netns::isRoot()) GTEST_SKIP() << "needs root"; \
        if (!::nuo::test::netns::inner()) {                             \
            ::nuo::test::netns::runCurrentTestInside(WITH_VLESS);       \
            return;                                                     \
        }                                                               \
    } while (0)
#define NUO_RUN_INSIDE_CLIENT_NAMESPACE() NUO_RUN_INSIDE_CLIENT_NAMESPACE_IMPL(false)
#define NUO_RUN_INSIDE_CLIENT_NAMESPACE_WITH_VLESS() NUO_RUN_INSIDE_CLIENT_NAMESPACE_IMPL(true)
