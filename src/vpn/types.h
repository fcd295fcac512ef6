#pragma once
// Records and constants shared by the tunnel manager and its platform backends.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuo::vpn {

// The tunnel's fixed values.
inline constexpr std::string_view kTunName = "NUO-VPN-TUN";
inline constexpr std::string_view kTunAddress = "10.0.85.2";
inline constexpr std::string_view kTunPrefix = "24";
inline constexpr std::string_view kTunGateway = "10.0.85.1";
inline constexpr std::array<std::string_view, 2> kDNSServers = {"1.1.1.1", "8.8.8.8"};
inline constexpr int kSocksPortFirst = 10808;
inline constexpr int kSocksPortLast = 10900;

inline constexpr std::chrono::milliseconds kSocksWaitTimeout{10000};
inline constexpr std::chrono::milliseconds kSocksPollInitial{25};
inline constexpr std::chrono::milliseconds kSocksPollMax{500};
inline constexpr std::chrono::milliseconds kTunWaitTimeout{8000};
inline constexpr std::chrono::milliseconds kTunPollInitial{50};
inline constexpr std::chrono::milliseconds kTunPollMax{500};
inline constexpr std::chrono::milliseconds kStatsPeriod{2000};
inline constexpr std::chrono::seconds kGatewayCacheLifetime{300};

inline constexpr std::string_view kConfigDirName = "nuo-vpn";
inline constexpr std::string_view kConfigFileName = "xray-config.json";
inline constexpr std::string_view kToolDirName = "xray";

// Connection state texts.
inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateDisconnecting = "disconnecting";
inline constexpr std::string_view kStateError = "error";
// A tunnel program ended on its own and the connection is being made again.
inline constexpr std::string_view kStateReconnecting = "reconnecting";

// Why a connect failed or a connection ended when the server does not forward what Xray sends.
inline constexpr std::string_view kServerNoResponse = "The VPN server does not respond";
inline constexpr std::string_view kServerStoppedResponding = "The VPN server stopped responding";

// Why a connect failed when a program other than the Xray it started listens where the tunnel's
// traffic would go to Xray (it would receive that traffic), or when that cannot be told.
inline std::string socksPortTakenMessage(int port) {
    return "Another program holds the SOCKS5 port 127.0.0.1:" + std::to_string(port) + "; the tunnel was not started";
}
inline std::string socksPortUncheckedMessage(int port) {
    return "Cannot tell which program holds the SOCKS5 port 127.0.0.1:" + std::to_string(port) +
           "; the tunnel was not started";
}

// The physical default gateway.
struct GatewayInfo {
    std::string IP;        // dotted IPv4 text
    uint32_t IfIndex = 0;  // interface that carries the default route
    bool operator==(const GatewayInfo&) const = default;
};

// The adapter's own running totals since it came into being.
struct AdapterStats {
    int64_t bytesReceived = 0;
    int64_t bytesSent = 0;
};

// The status record the front end shows; JSON keys in toJSON (status.h).
struct VPNStatus {
    std::string State;
    std::string ServerName;
    std::string ServerIP;
    int64_t Duration = 0;  // whole seconds while connected, else 0
    int64_t BytesUp = 0;
    int64_t BytesDown = 0;
    std::string Error;
    // Automatic reconnect: attempts still to come (0 when not reconnecting), and whether the
    // kill switch's blocking rules are held while no tunnel carries traffic.
    int ReconnectTriesLeft = 0;
    bool Blocked = false;
    bool operator==(const VPNStatus&) const = default;
};

}  // namespace nuo::vpn
