#pragma once
// What the tunnel service and its clients agree on: where the socket is, who may use it, how
// long a line may be and what the messages look like. One JSON object per line:
//   request  {"id": N, "method": "Connect"|"Disconnect"|"Status"|"SetKillSwitch"|"SetAutoReconnect"|
//             "Diagnostics"|"InstallUpdate"|"Watch", "args": [...]}
//   answer   {"id": N, "result": value} or {"id": N, "error": "text"}
//   event    {"event": "vpn:state", "data": VPNStatus}   (pushed as the tunnel's state changes, to
//             every client but one that waits for the answer to a change it asked for, which hears
//             the outcome as that answer; after "Watch", a client hears its own changes' states
//             too, before their answer)
#include <cstddef>
#include <string_view>

namespace nuo::daemon {

inline constexpr std::string_view kServiceName = "nuo-vpnd";
inline constexpr std::string_view kSocketPath = "/run/nuo-vpn/nuo-vpnd.sock";
inline constexpr std::string_view kGroupName = "nuo-vpn";
// The service's state directory (the unit's StateDirectory) and its log there.
inline constexpr std::string_view kStateDir = "/var/lib/nuo-vpn";
inline constexpr std::string_view kServiceLogName = "nuo-vpnd.log";

// Longer request lines are answered with an error and skipped; the connection lives on.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;
inline constexpr std::size_t kMaxLinkBytes = 8 * 1024;
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxIdBytes = 64;

inline constexpr std::string_view kStateEvent = "vpn:state";

// The longest answer line a client takes (the diagnostics answer is the long one; its parts are
// bounded by the service); a longer one ends the connection.
inline constexpr std::size_t kMaxAnswerBytes = 2 * 1024 * 1024;

}  // namespace nuo::daemon
