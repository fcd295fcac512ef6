/*
 * Turns a line of JSON into a typed request or a refusal, and a typed request into its answer
 * line. parseRequest settles the envelope first (size, object, id, method, args), then parseCall
 * checks the method's own arguments and picks the matching alternative of Call. execute visits
 * that alternative, acts on the tunnel and builds the answer. Nothing is kept between calls here:
 * the id travels inside the request or refusal, so the answer can carry it back.
 */
#include "daemon/request.h"

#include <iterator>
#include <variant>

#include "common/format.h"
#include "common/json_writer.h"
#include "common/scrub.h"
#include "common/utf8.h"
#include "config/vless.h"
#include "daemon/protocol.h"
#include "vpn/netaddr.h"
#include "vpn/status.h"

namespace nuo::daemon {

namespace {

Refusal refuse(Json id, std::string text) { return Refusal{std::move(id), std::move(text)}; }

// Null passes, which is how a request without an id gets through; booleans, fractions, arrays and
// objects do not. A text of 64 bytes passes and one of 65 fails, counted in bytes and not
// characters, so the echoed id stays small.
bool usableId(const Json& id) {
    return id.is_null() || id.is_number_integer() || (id.is_string() && id.get_ref<const std::string&>().size() <= kMaxIdBytes &&
                                                      utf8::valid(id.get_ref<const std::string&>()));
}

// Printable text: valid UTF-8 without C0 or C1 control characters or DEL.
bool printable(std::string_view text) {
    // Steps by whole code points, so a C1 control such as U+0085 is caught although it takes two
    // bytes, while U+00A0 passes. An empty text passes too, so Connect accepts an empty name.
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        pos += utf8::decode(text, pos, cp);
        if (cp == static_cast<char32_t>(-1) || cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
    }
    return true;
}

// The string alternative is the error text, the other the finished call. In each branch the
// argument count is checked before args[0] is touched, because indexing a const JSON array past
// its end is undefined; the type check likewise precedes get and get_ref.
std::variant<Call, std::string> parseCall(const std::string& method, const Json& args) {
    // An empty text means the count fits; Connect with one argument gives "Connect takes 2
    // arguments, got 1".
    auto count = [&](std::size_t n) -> std::string {
        if (args.size() == n) return {};
        return method + " takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
               std::to_string(args.size());
    };
    if (method == "Status" || method == "Disconnect" || method == "Diagnostics" || method == "Watch") {
        if (auto e = count(0); !e.empty()) return e;
        if (method == "Status") return StatusRequest{};
        if (method == "Diagnostics") return DiagnosticsRequest{};
        if (method == "Watch") return WatchRequest{};
        return DisconnectRequest{};
    }
    if (method == "SetKillSwitch") {
        if (auto e = count(1); !e.empty()) return e;
        if (!args[0].is_boolean()) return std::string("argument 1 of SetKillSwitch must be a boolean");
        return KillSwitchRequest{args[0].get<bool>()};
    }
    if (method == "SetAutoReconnect") {
        if (auto e = count(1); !e.empty()) return e;
        if (!args[0].is_boolean()) return std::string("argument 1 of SetAutoReconnect must be a boolean");
        return AutoReconnectRequest{args[0].get<bool>()};
    }
    if (method == "Connect") {
        if (auto e = count(2); !e.empty()) return e;
        if (!args[0].is_string() || !args[1].is_string()) return std::string("arguments of Connect must be texts");
        const auto& link = args[0].get_ref<const std::string&>();
        const auto& name = args[1].get_ref<const std::string&>();
        // Measured before parsing, so the parser is never handed more than 8192 bytes.
        if (link.size() > kMaxLinkBytes) return "link longer than " + std::to_string(kMaxLinkBytes) + " bytes";
        auto cfg = config::ParseVlessLink(link);
        if (!cfg) return "invalid link: " + cfg.error().text();
        // The parsed form serves for checking alone: the address must also pass validateIP, and
        // the request then carries the link's original text.
        if (Error e = vpn::validateIP(cfg->Address)) return "invalid link: " + e.text();
        if (name.size() > kMaxNameBytes) return "name longer than " + std::to_string(kMaxNameBytes) + " bytes";
        if (!printable(name)) return std::string("name must be printable UTF-8 text");
        return ConnectRequest{link, name};
    }
    if (method == "InstallUpdate") {
        if (auto e = count(1); !e.empty()) return e;
        if (!args[0].is_string()) return std::string("argument 1 of InstallUpdate must be a text");
        const auto& url = args[0].get_ref<const std::string&>();
        if (url.size() > kMaxLinkBytes) return "address longer than " + std::to_string(kMaxLinkBytes) + " bytes";
        if (!printable(url) || !(url.starts_with("https://") || url.starts_with("http://")))
            return std::string("the update's address must be an http or https address");
        return InstallUpdateRequest{url};
    }
    return "unknown method " + quote(method);
}

}  // namespace

std::variant<Request, Refusal> parseRequest(std::string_view line) {
    // Service::serve measures what is left in its buffer after taking out complete lines, so a
    // line that ends within the last chunk read can arrive here over the limit; this check catches
    // it.
    if (line.size() > kMaxLineBytes) return refuse(nullptr, "request line too long");
    // The false turns exceptions off: malformed text, or anything after the object, yields a
    // discarded value instead of a throw.
    Json req = Json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) return refuse(nullptr, "invalid request: not a JSON object");
    Json id = req.contains("id") ? req["id"] : Json(nullptr);
    // Up to here a refusal carries a null id; from here on it echoes the client's, so the client
    // can match the error to its request.
    if (!usableId(id)) return refuse(nullptr, "invalid request: \"id\" must be an integer or a short text");
    if (!req.contains("method") || !req["method"].is_string()) {
        return refuse(id, "invalid request: \"method\" must be a text");
    }
    Json args = req.contains("args") ? req["args"] : Json::array();
    // A null "args" counts as a missing one, so Status works with either.
    if (args.is_null()) args = Json::array();
    if (!args.is_array()) return refuse(id, "invalid request: \"args\" must be an array");
    auto call = parseCall(req["method"].get<std::string>(), args);
    if (auto* err = std::get_if<std::string>(&call)) return refuse(id, *err);
    return Request{id, std::get<Call>(std::move(call))};
}

// Where this is true, Service::handleLine goes through runChanging, which holds state events back
// from the asker unless it watches. Connect and InstallUpdate are picked out before that test, so
// there it decides for Disconnect.
bool changesState(const Call& call) {
    // An update takes the tunnel down before the package is installed.
    return std::holds_alternative<ConnectRequest>(call) || std::holds_alternative<DisconnectRequest>(call) ||
           std::holds_alternative<InstallUpdateRequest>(call);
}

// Writes either "error" or "result", never both. Service::runChanging parses the line again and
// looks for a text under "error" to log a failure, so that key must stay.
std::string answerLine(const Json& id, const Error& err) {
    Json msg = Json::object();
    msg["id"] = id;
    if (err) msg["error"] = err.text();
    else msg["result"] = nullptr;
    return json::marshal(msg);
}

std::string refusalLine(const Refusal& refusal) { return answerLine(refusal.id, Error(refusal.error)); }

// Carries no id, which is how a client tells an event from an answer.
std::string eventLine(const vpn::VPNStatus& status) {
    Json msg = Json::object();
    msg["event"] = std::string(kStateEvent);
    msg["data"] = status;
    return json::marshal(msg);
}

std::string statusLine(const Json& id, const vpn::VPNStatus& status) {
    Json msg = Json::object();
    msg["id"] = id;
    msg["result"] = status;
    return json::marshal(msg);
}

std::string methodName(const Call& call) {
    // Indexed by the variant's position, so the order must follow Call's: KillSwitchRequest is
    // index 3 and gives "SetKillSwitch". The assertion below compares the counts, not the order.
    static constexpr const char* kNames[] = {"Connect",          "Disconnect",  "Status",        "SetKillSwitch",
                                             "SetAutoReconnect", "Diagnostics", "InstallUpdate", "Watch"};
    static_assert(std::size(kNames) == std::variant_size_v<Call>, "one name for each request");
    return kNames[call.index()];
}

namespace {

// Every part is bounded, so the answer line is; every part is scrubbed once more on its way out.
Json diagnosticsAnswer(vpn::Tunnel& tunnel, const EventLog* log) {
    vpn::TunnelDiagnostics d = tunnel.diagnostics();
    auto bounded = [](std::string text, std::size_t max) {
        // The cut is made at a byte and may split a multi-byte character, which the writer's
        // replacement of invalid UTF-8 takes care of.
        if (text.size() > max) text.resize(max);
        return scrubSecrets(text);  // invalid UTF-8 is written as \ufffd
    };
    Json out = Json::object();
    out["routes"] = bounded(std::move(d.routes), vpn::kDiagnosticsPartMaxBytes);
    out["killSwitch"] = bounded(std::move(d.killSwitch), vpn::kDiagnosticsPartMaxBytes);
    out["xrayConfig"] = bounded(std::move(d.xrayConfig), vpn::kDiagnosticsPartMaxBytes);
    out["state"] = bounded(std::move(d.state), vpn::kDiagnosticsPartMaxBytes);
    out["serviceLog"] = bounded(log != nullptr ? log->contents(vpn::kDiagnosticsLogMaxBytes) : std::string(),
                                vpn::kDiagnosticsLogMaxBytes);
    return out;
}

}  // namespace

std::string execute(const Request& request, vpn::Tunnel& tunnel, const EventLog* log) {
    // The lambda is compiled once for each alternative of Call, and the last else takes whatever
    // no branch names. A new request type without its own branch would still compile and be
    // answered with the status.
    return std::visit(
        [&](const auto& call) -> std::string {
            using T = std::decay_t<decltype(call)>;
            if constexpr (std::is_same_v<T, ConnectRequest>) {
                return answerLine(request.id, tunnel.Connect(call.link, call.name));
            } else if constexpr (std::is_same_v<T, DisconnectRequest>) {
                return answerLine(request.id, tunnel.Disconnect());
            } else if constexpr (std::is_same_v<T, KillSwitchRequest>) {
                tunnel.SetKillSwitch(call.on);
                return answerLine(request.id, {});
            } else if constexpr (std::is_same_v<T, AutoReconnectRequest>) {
                tunnel.SetAutoReconnect(call.on);
                return answerLine(request.id, {});
            } else if constexpr (std::is_same_v<T, InstallUpdateRequest>) {
                return answerLine(request.id, Error("this tunnel service installs no updates"));
            } else if constexpr (std::is_same_v<T, WatchRequest>) {
                return answerLine(request.id, {});  // the service marks the client that asked
            } else if constexpr (std::is_same_v<T, DiagnosticsRequest>) {
                Json msg = Json::object();
                msg["id"] = request.id;
                msg["result"] = diagnosticsAnswer(tunnel, log);
                return json::marshal(msg);
            } else {
                // Service::handleLine answers Status itself, because the server name it shows
                // depends on the user; the status here is the tunnel's own, unfiltered.
                return statusLine(request.id, tunnel.Status());
            }
        },
        request.call);
}

}  // namespace nuo::daemon
