#pragma once
// One request line of the tunnel service: read, checked in full, then carried out on the tunnel.
// Nothing of a request reaches the tunnel before every part of it has been checked.
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/event_log.h"
#include "vpn/tunnel.h"

namespace nuo::daemon {

using Json = nlohmann::ordered_json;

struct ConnectRequest {
    std::string link;  // parses as a VLESS link
    std::string name;  // printable UTF-8 text without control characters, bounded
};
struct DisconnectRequest {};
struct StatusRequest {};
struct KillSwitchRequest {
    bool on = false;
};
struct AutoReconnectRequest {
    bool on = true;
};
struct DiagnosticsRequest {};  // routes, kill-switch rules, Xray configuration, the service's log
struct InstallUpdateRequest {
    std::string url;  // an http or https address; the service installs only what its catalogue offers
};
// From now on this client hears every state as events, those of its own changes too (before
// their answer).
struct WatchRequest {};
using Call = std::variant<ConnectRequest, DisconnectRequest, StatusRequest, KillSwitchRequest, AutoReconnectRequest,
                          DiagnosticsRequest, InstallUpdateRequest, WatchRequest>;

struct Request {
    Json id;  // null, an integer or a short text; echoed in the answer
    Call call;
};

// A refused line: the answer's id (null when the line has none usable) and the error text.
struct Refusal {
    Json id;
    std::string error;
};

std::variant<Request, Refusal> parseRequest(std::string_view line);

// Whether carrying the call out may change the tunnel's state.
bool changesState(const Call& call);

// Carries a checked request out and answers its whole answer line (without a line end). `log`
// is the service's own log, which a Diagnostics answer carries (null: none). An update is the
// service's to install: here it is refused.
std::string execute(const Request& request, vpn::Tunnel& tunnel, const EventLog* log = nullptr);
// The method's name, for the service's log.
std::string methodName(const Call& call);
std::string answerLine(const Json& id, const Error& err);
std::string refusalLine(const Refusal& refusal);
std::string eventLine(const vpn::VPNStatus& status);
// The answer to a Status request.
std::string statusLine(const Json& id, const vpn::VPNStatus& status);

}  // namespace nuo::daemon
