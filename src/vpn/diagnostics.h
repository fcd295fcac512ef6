#pragma once
// The tunnel side's part of a diagnostics bundle.
#include <cstddef>
#include <string>

namespace nuo::vpn {

// Each part is readable text already free of secrets; a part that could not be read says why in
// its place.
struct TunnelDiagnostics {
    std::string routes;      // the IPv4 routing table
    std::string killSwitch;  // the kill switch's rules
    std::string xrayConfig;  // the Xray configuration of the live or last connection, redacted
    std::string serviceLog;  // the tunnel service's own log (backup first); empty in-process
    std::string state;       // the tunnel's state, its firewall policy and the changes it holds
};

// Bounds of each part as the tunnel service sends them, so that its answer stays bounded.
inline constexpr std::size_t kDiagnosticsPartMaxBytes = 64 * 1024;
inline constexpr std::size_t kDiagnosticsLogMaxBytes = 640 * 1024;

}  // namespace nuo::vpn
