#pragma once
// What the self-test reads off this system beyond the tunnel platform: the programs' versions,
// the web view's runtime, the adapter as the system holds it, the firewall's rules compared with
// a policy, probes bound to one interface, and the system's texts for its error codes. One
// implementation per system (app/linux, app/windows).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vpn/manager.h"
#include "vpn/platform.h"
#include "vpn/policy.h"

namespace nuo::app {

struct AdapterView {
    std::vector<std::string> addresses;  // IPv4 "a.b.c.d/len"
    uint32_t mtu = 0;
    std::vector<std::string> dns;  // the resolvers the system uses for it, in order
};

// The outcome of a probe: 0 when it got through, else the system's error code (errno, or a
// Winsock code) with its text.
struct ProbeOutcome {
    int code = 0;
    std::string text;
    bool gotThrough() const { return code == 0; }
};

class SelftestSystem {
public:
    virtual ~SelftestSystem() = default;
    // What the program says of its version, its first line; an error when it cannot tell. Run as
    // `user` where the system runs the tunnel programs as one.
    virtual Result<std::string> programVersion(const std::filesystem::path& program,
                                               std::optional<vpn::ProgramUser> user) = 0;
    // The window's web view runtime and its version ("WebKitGTK 2.50.6", "WebView2 120.0.2210.91").
    virtual Result<std::string> webRuntime() = 0;
    virtual Result<AdapterView> adapter(std::string_view name) = 0;
    // The adapter's MTU as this system's tunnel makes it; none when the system picks it.
    virtual std::optional<uint32_t> expectedMtu() const = 0;
    // Every difference between the firewall's rules of ours, read back from the system, and the
    // rules `asked` renders into, by rule name and field; empty when they are the same.
    virtual Result<std::vector<std::string>> killSwitchDifferences(vpn::Platform& platform,
                                                                   const vpn::NetworkPolicy& asked) = 0;
    // A TCP connection to host:port (an IPv4 or IPv6 address) that leaves by the interface
    // `ifIndex` (0: as the routes say).
    virtual ProbeOutcome tcpConnect(const std::string& host, uint16_t port, uint32_t ifIndex,
                                    std::chrono::milliseconds timeout) = 0;
    // Whether some process runs the program file `program`.
    virtual bool programRunning(const std::filesystem::path& program) = 0;
    // The system's own text for one of its error codes (FormatMessage, strerror).
    virtual std::string errorText(uint32_t code) = 0;
    // An error when another program of ours holds a tunnel that the run would take over (the
    // running window program on Windows, the tunnel service's connection on Linux).
    virtual Error tunnelFree() = 0;
};

std::unique_ptr<SelftestSystem> newSelftestSystem();

// The Manager over this system's platform as the program runs it, its programs in the tool
// directory beside this program (on Linux the package's when there is none beside it), telling
// the steps of each connect to `onStep`.
struct SelftestTunnel {
    std::shared_ptr<vpn::Platform> platform;
    std::unique_ptr<vpn::Manager> manager;
};
SelftestTunnel newSelftestTunnel(std::function<void(std::string_view step, const Error& err)> onStep);

}  // namespace nuo::app
