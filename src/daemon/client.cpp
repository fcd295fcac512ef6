/*
 * Controls a tunnel that a separate service runs, exchanging JSON lines with it over a Unix
 * socket. Callers send a request under mu_ and wait in call for the answer with their id; a reader
 * thread per connection delivers those answers and passes state events to the listener. mu_ guards
 * the connection, the pending answers and the last known state, listenerMu_ the listener. When a
 * connection ends, its reader fails the requests still waiting, and a later request connects again
 * through attach once that reader has finished.
 */
#include "daemon/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json_writer.h"
#include "daemon/protocol.h"

namespace nuo::daemon {

namespace {

// EACCES and EPERM mean that this user was refused, so the advice is about group membership
// instead of starting the service.
std::string missingText(const std::string& path, int err) {
    if (err == EACCES || err == EPERM) {
        return "no permission to use the tunnel service nuo-vpnd: add your user to the group nuo-vpn "
               "(sudo adduser $USER nuo-vpn) and sign in again";
    }
    return "the tunnel service nuo-vpnd is not running (" + path + ": " + std::strerror(err) +
           "); start it with: sudo systemctl start nuo-vpnd.socket";
}

const char* const kStopped = "the tunnel service nuo-vpnd stopped";

// A text member of an answer; empty when absent or of another type.
std::string textMember(const nlohmann::ordered_json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// The tunnel as this program knows it while there is no service to ask: `state`, and why.
vpn::VPNStatus withoutService(std::string_view state, std::string why) {
    // The values are matched to the members of VPNStatus by position, so reordering those members
    // would change what is filled in here.
    return vpn::VPNStatus{std::string(state), "", "", 0, 0, 0, std::move(why)};
}

// Accepts an answer of any shape: a member that is missing or of the wrong type becomes an empty
// text, 0 or false, and anything but an object gives a default VPNStatus.
vpn::VPNStatus statusFrom(const nlohmann::ordered_json& j) {
    vpn::VPNStatus s;
    if (!j.is_object()) return s;
    auto text = [&](const char* k) { return textMember(j, k); };
    auto number = [&](const char* k) { return j.contains(k) && j[k].is_number_integer() ? j[k].get<int64_t>() : 0; };
    s.State = text("state");
    s.ServerName = text("serverName");
    s.ServerIP = text("serverIP");
    s.Duration = number("duration");
    s.BytesUp = number("bytesUp");
    s.BytesDown = number("bytesDown");
    s.Error = text("error");
    s.ReconnectTriesLeft = static_cast<int>(number("reconnectTriesLeft"));
    s.Blocked = j.contains("blocked") && j["blocked"].is_boolean() && j["blocked"].get<bool>();
    return s;
}

}  // namespace

// A failure to connect is ignored here because each request runs attach again, so the service may
// start later than this program.
ServiceTunnel::ServiceTunnel(std::string socketPath) : path_(std::move(socketPath)) {
    std::lock_guard lock(mu_);
    (void)attach();
}

ServiceTunnel::~ServiceTunnel() {
    std::thread reader;
    {
        std::lock_guard lock(mu_);
        // Shutting down wakes the reader from its blocking read, and the reader closes the
        // descriptor itself. The join below happens without mu_, which readLoop needs in order to
        // end.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        reader = std::move(reader_);
    }
    if (reader.joinable()) reader.join();
}

// Expects mu_ to be held. Returns at once when connected; otherwise opens the socket, starts its
// reader and subscribes to events.
Error ServiceTunnel::attach() {
    if (fd_ >= 0) return {};
    // Waiting for the reader here would deadlock: it needs mu_, held by this caller, to set
    // readerDone_.
    if (!readerDone_) return Error(gone_.empty() ? kStopped : gone_);  // the old reader is still finishing
    if (reader_.joinable()) reader_.join();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(missingText(path_, errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating zero that the zero-initialised addr supplies.
    if (path_.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return Error(missingText(path_, ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        gone_ = missingText(path_, err);
        return Error(gone_);
    }
    fd_ = fd;
    gone_.clear();
    readerDone_ = false;
    reader_ = std::thread([this, fd] { readLoop(fd); });
    // Before any other request: the states of this program's own changes come as events too. Its
    // answer waits for nobody.
    sendRequest(nextId_++, "Watch", Json::array());
    return {};
}

// Expects mu_ to be held and fd_ to be open; the lock keeps the lines of two callers from mixing.
// A failure is not returned but reaches the caller through the reader, which ends the pending
// requests.
void ServiceTunnel::sendRequest(int64_t id, std::string_view method, Json args) {
    Json req = Json::object();
    req["id"] = id;
    req["method"] = std::string(method);
    req["args"] = std::move(args);
    const std::string line = json::marshal(req) + "\n";
    for (std::size_t off = 0; off < line.size();) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process. send may take only part of the line, hence the offset.
        ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::shutdown(fd_, SHUT_RDWR);  // the reader fails what waits on this connection
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

// Blocks until the service answers or the connection ends. answered, when given, tells the two
// kinds of failure apart: it stays false if the request got no answer from the service.
Result<nlohmann::ordered_json> ServiceTunnel::call(std::string_view method, Json args, bool* answered) {
    std::unique_lock lock(mu_);
    if (answered) *answered = false;
    if (Error err = attach()) return fail(err);
    int64_t id = nextId_++;
    // Creates the empty entry before sending, because the reader drops answers whose id it does
    // not find.
    pending_[id];
    sendRequest(id, method, std::move(args));
    // Waiting releases mu_, so other threads can send meanwhile and answers may arrive in any
    // order.
    answered_.wait(lock, [&] { return pending_[id].has_value(); });
    Answer a = std::move(*pending_[id]);
    pending_.erase(id);
    if (answered) *answered = a.fromService;
    if (!a.error.empty()) return fail(Error(a.error));
    return a.result;
}

Error ServiceTunnel::installUpdate(std::string_view url) {
    auto answer = call("InstallUpdate", Json::array({std::string(url)}));
    return answer ? Error() : answer.error();
}

void ServiceTunnel::readLoop(int fd) {
    std::string buf;
    char chunk[4096];
    std::string refusal;
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        if (buf.size() > kMaxAnswerBytes && buf.find('\n') == std::string::npos) break;  // not our service
        std::size_t pos;
        // One read may bring several lines or only part of one; an unfinished line stays in buf
        // for the next read.
        while ((pos = buf.find('\n')) != std::string::npos) {
            // With exceptions turned off, text that does not parse gives a value that is not an
            // object and is skipped.
            Json msg = Json::parse(std::string_view(buf).substr(0, pos), nullptr, false);
            buf.erase(0, pos + 1);
            if (!msg.is_object()) continue;
            if (msg.contains("event")) {
                if (msg["event"] == kStateEvent && msg.contains("data")) {
                    vpn::VPNStatus s = statusFrom(msg["data"]);
                    // mu_ is released again before the listener runs. The listener must not wait
                    // for a request on this thread, since this loop is what delivers the answers.
                    noteState(s.State);
                    tell(s);
                }
                continue;
            }
            if (!msg.contains("id")) continue;
            const Json& id = msg["id"];
            Answer a;
            if (msg.contains("error")) a.error = msg["error"].is_string() ? msg["error"].get<std::string>() : "error";
            else if (msg.contains("result")) a.result = msg["result"];
            if (id.is_null()) {
                // Kept until the connection closes, when it replaces the general "stopped" text as
                // the reason given to waiting callers.
                refusal = a.error;  // the service turned this connection away
                continue;
            }
            if (!id.is_number_integer()) continue;
            std::lock_guard lock(mu_);
            auto it = pending_.find(id.get<int64_t>());
            // The answer to attach's own Watch request ends here, as no entry was made for its id.
            if (it != pending_.end() && !it->second) {
                it->second = std::move(a);
                answered_.notify_all();
            }
        }
    }
    bool wasUp;
    {
        std::lock_guard lock(mu_);
        ::close(fd);
        // Closing and resetting fd_ under one lock keeps other threads from using a descriptor
        // number that the system may already have given to something else.
        fd_ = -1;
        gone_ = refusal.empty() ? kStopped : refusal;
        for (auto& [id, answer] : pending_) {
            // Answers that already arrived are kept, even if their callers have not woken yet.
            if (!answer) answer = Answer{nullptr, gone_, false};
        }
        answered_.notify_all();
        // A loss is announced only if the last known state was neither empty, disconnected nor
        // error.
        wasUp = !lastState_.empty() && lastState_ != vpn::kStateDisconnected && lastState_ != vpn::kStateError;
        lastState_.clear();
    }
    // The service takes the tunnel down when it stops.
    if (wasUp) tell(withoutService(vpn::kStateError, kStopped));
    std::lock_guard lock(mu_);
    // Set last, after the listener was told, so that attach cannot start a new reader whose events
    // would overtake the loss.
    readerDone_ = true;
}

// The listener runs with listenerMu_ held, so calls to it do not overlap, and setStateListener
// waits for a running one before replacing it.
void ServiceTunnel::tell(const vpn::VPNStatus& status) {
    std::lock_guard lock(listenerMu_);
    if (listener_) listener_(status);
}

void ServiceTunnel::noteState(std::string state) {
    std::lock_guard lock(mu_);
    lastState_ = std::move(state);
}

void ServiceTunnel::setStateListener(StateListener listener) {
    std::lock_guard lock(listenerMu_);
    listener_ = std::move(listener);
}

// The service tells the states of a connect it carried out; one that never reached it (no service,
// or it went away meanwhile) failed here, and the page shows that.
Error ServiceTunnel::Connect(std::string_view link, std::string_view serverName) {
    bool answered = false;
    auto r = call("Connect", Json::array({std::string(link), std::string(serverName)}), &answered);
    if (!r && !answered) tell(withoutService(vpn::kStateError, r.error().text()));
    return r ? Error() : r.error();
}

// Without a service there is no tunnel to take down: the page shows none.
Error ServiceTunnel::Disconnect() {
    {
        std::unique_lock lock(mu_);
        if (Error missing = attach()) {
            // Released before the listener is called, so that it does not run under mu_.
            lock.unlock();
            tell(withoutService(vpn::kStateDisconnected, missing.text()));
            return {};
        }
    }
    auto r = call("Disconnect", Json::array());
    return r ? Error() : r.error();
}

vpn::VPNStatus ServiceTunnel::Status() {
    auto r = call("Status", Json::array());
    if (!r) return withoutService(vpn::kStateDisconnected, r.error().text());
    vpn::VPNStatus s = statusFrom(*r);
    // Recorded here as well as for events, so that readLoop can judge a later loss by it.
    noteState(s.State);
    return s;
}

// Waits for the answer but discards it, so a failure is not reported to the caller.
void ServiceTunnel::SetKillSwitch(bool on) { (void)call("SetKillSwitch", Json::array({on})); }

void ServiceTunnel::SetAutoReconnect(bool on) { (void)call("SetAutoReconnect", Json::array({on})); }

vpn::TunnelDiagnostics ServiceTunnel::diagnostics() {
    auto r = call("Diagnostics", Json::array());
    vpn::TunnelDiagnostics d;
    if (!r || !r->is_object()) {
        // Each section gets its own sentence with the reason, so a reader sees why it is missing
        // instead of an empty section.
        const std::string why = "could not be read from the tunnel service: " +
                                (r ? std::string("unexpected answer") : r.error().text()) + "\n";
        d.routes = "The routes " + why;
        d.killSwitch = "The kill switch's rules " + why;
        d.xrayConfig = "The Xray configuration " + why;
        d.state = "The tunnel's state " + why;
        d.serviceLog = "The tunnel service's log " + why;
        return d;
    }
    auto text = [&](const char* k) { return textMember(*r, k); };
    d.routes = text("routes");
    d.killSwitch = text("killSwitch");
    d.xrayConfig = text("xrayConfig");
    d.state = text("state");
    d.serviceLog = text("serviceLog");
    return d;
}

}  // namespace nuo::daemon
