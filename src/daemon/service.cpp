#include "daemon/service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "daemon/peer.h"
#include "daemon/protocol.h"
#include "daemon/request.h"

namespace nuo::daemon {

namespace {

// A request that takes long (a connect, an update) runs on a thread of its own, so that its client
// can still ask for the status or disconnect meanwhile; one of each kind per client at a time.
class Background {
public:
    Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() { join(); }

    // False while the one before still runs.
    bool start(std::function<void()> work) {
        if (busy_.exchange(true)) return false;
        join();  // the one before, which has ended
        thread_ = std::thread([this, work = std::move(work)] {
            work();
            busy_.store(false);
        });
        return true;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    std::atomic<bool> busy_{false};
};

}  // namespace

struct Service::Session {
    Session(int f, uid_t u) : fd(f), uid(u) {}
    ~Session() { ::close(fd); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Answers wait (up to the send timeout); events never do. A client that cannot take a whole
    // line is dropped, so no half line is ever followed by another.
    void send(std::string line, bool wait) {
        line += '\n';
        std::lock_guard lock(writeMu);
        std::size_t off = 0;
        while (off < line.size()) {
            ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            off += static_cast<std::size_t>(n);
        }
    }

    const int fd;
    const uid_t uid;  // the peer's, at connect time
    std::mutex writeMu;
    std::thread reader;
    Background connect;
    Background update;
    std::atomic<bool> done{false};
    int quiet = 0;          // changes of its own under way; guarded by Service::mu_
    bool watching = false;  // it asked to hear its own changes' states too; guarded by Service::mu_
};

namespace {

// One line to a client that is not let in, without waiting for it.
void turnAway(int fd, const std::string& why) {
    std::string line = refusalLine(Refusal{nullptr, why}) + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

bool sameState(const vpn::VPNStatus& a, const vpn::VPNStatus& b) {
    return a.State == b.State && a.ServerName == b.ServerName && a.ServerIP == b.ServerIP && a.Error == b.Error &&
           a.ReconnectTriesLeft == b.ReconnectTriesLeft && a.Blocked == b.Blocked;
}

}  // namespace

Service::Service(vpn::Tunnel& tunnel, ServiceOptions options) : tunnel_(tunnel), opts_(options) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
}

Service::~Service() {
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void Service::stop() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
}

void Service::run(int listenFd) {
    // Every state the tunnel passes through reaches the clients as it happens, whoever asked for
    // the change (or none: a drop, a reconnect step).
    tunnel_.setStateListener([this](const vpn::VPNStatus& s) {
        std::lock_guard lock(mu_);
        if (!stopping_) publishStatus(s);
    });
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, 1000);
        reapFinished(false);
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if (r <= 0 || fds[0].revents == 0) continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(50000);
            continue;
        }
        // Who may talk is settled before a single byte of theirs is read.
        auto peer = checkPeer(fd, opts_.group);
        if (!peer) {
            note("refused a client: " + peer.error().text());
            turnAway(fd, peer.error().text());
            continue;
        }
        timeval tv{static_cast<time_t>(opts_.sendTimeout.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mu_);
        if (sessions_.size() >= opts_.maxClients) {
            turnAway(fd, "too many clients of the tunnel service");
            continue;
        }
        if (sessionsOf(*peer) >= opts_.maxClientsPerUser) {
            const std::string why = "too many connections of this user to the tunnel service (at most " +
                                    std::to_string(opts_.maxClientsPerUser) + "): close one of its programs";
            note("refused a client of uid " + std::to_string(*peer) + ": " + why);
            turnAway(fd, why);
            continue;
        }
        auto s = std::make_shared<Session>(fd, *peer);
        sessions_.push_back(s);
        s->reader = std::thread([this, s] { serve(s); });
    }

    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    tunnel_.setStateListener(nullptr);
    // The tunnel goes with the service. A connect still under way is cancelled by this and its
    // client hears the outcome; whatever it left running is disconnected once it has ended.
    tunnel_.Disconnect();
    {
        std::lock_guard lock(mu_);
        for (auto& s : sessions_) ::shutdown(s->fd, SHUT_RDWR);
    }
    reapFinished(true);
    tunnel_.Disconnect();
}

void Service::reapFinished(bool all) {
    std::list<std::shared_ptr<Session>> finished;
    {
        std::lock_guard lock(mu_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(*it);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : finished) {
        if (s->reader.joinable()) s->reader.join();
    }
}

void Service::serve(const std::shared_ptr<Session>& s) {
    std::string buf;
    bool skipping = false;  // inside a line that was too long; its end is dropped too
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(s->fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t pos;
        while ((pos = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, pos);
            buf.erase(0, pos + 1);
            if (skipping) {
                skipping = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            handleLine(s, line);
        }
        if (buf.size() > kMaxLineBytes) {
            if (!skipping) s->send(refusalLine(Refusal{nullptr, "request line too long"}), true);
            skipping = true;
            buf.clear();
        }
    }
    s->connect.join();
    s->update.join();
    s->done.store(true);
}

void Service::handleLine(const std::shared_ptr<Session>& s, std::string_view line) {
    auto parsed = parseRequest(line);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
        note("refused a request: " + refusal->error);
        s->send(refusalLine(*refusal), true);
        return;
    }
    auto& request = std::get<Request>(parsed);
    // Status polls would drown the rest. Server names stay out: every member's diagnostics carry
    // this log, and a name tells which server a user chose.
    if (!std::holds_alternative<StatusRequest>(request.call)) {
        std::string what = "request " + methodName(request.call);
        if (auto* k = std::get_if<KillSwitchRequest>(&request.call)) what += k->on ? " on" : " off";
        note(what + " from uid " + std::to_string(s->uid));
    }
    if (std::holds_alternative<ConnectRequest>(request.call)) {
        if (!s->connect.start([this, s, request] { runChanging(s, request); }))
            s->send(answerLine(request.id, Error("already connected or connecting")), true);
    } else if (std::holds_alternative<InstallUpdateRequest>(request.call)) {
        if (!s->update.start([this, s, request] { runUpdate(s, request); }))
            s->send(answerLine(request.id, Error("an update is already being installed")), true);
    } else if (changesState(request.call)) {
        runChanging(s, request);
    } else if (std::holds_alternative<WatchRequest>(request.call)) {
        {
            std::lock_guard lock(mu_);
            s->watching = true;
        }
        s->send(execute(request, tunnel_, opts_.log), true);
    } else if (std::holds_alternative<StatusRequest>(request.call)) {
        vpn::VPNStatus now = tunnel_.Status();
        std::unique_lock lock(mu_);
        now = shownTo(std::move(now), s->uid);
        lock.unlock();
        s->send(statusLine(request.id, now), true);
    } else {
        s->send(execute(request, tunnel_, opts_.log), true);
    }
}

// The client that asked hears the outcome as its answer; every other one (and the asker when it
// watches) hears the states on the way as events.
void Service::runChanging(const std::shared_ptr<Session>& s, const Request& request) {
    {
        std::lock_guard lock(mu_);
        ++s->quiet;
        if (auto* c = std::get_if<ConnectRequest>(&request.call)) askedName_[s->uid] = c->name;
    }
    std::string answer = execute(request, tunnel_, opts_.log);
    if (const auto msg = nlohmann::json::parse(answer, nullptr, false);
        msg.is_object() && msg.contains("error") && msg["error"].is_string())
        note(methodName(request.call) + " failed: " + msg["error"].get<std::string>());
    s->send(std::move(answer), true);
    std::lock_guard lock(mu_);
    --s->quiet;
}

// The update takes the tunnel down before it installs: the client that asked hears the state
// after its answer (as the change happened when it watches), every other one as it happened.
void Service::runUpdate(const std::shared_ptr<Session>& s, const Request& request) {
    {
        std::lock_guard lock(mu_);
        ++s->quiet;
    }
    const auto& url = std::get<InstallUpdateRequest>(request.call).url;
    Error err = opts_.installUpdate ? opts_.installUpdate(url) : Error("this tunnel service installs no updates");
    note(err ? "InstallUpdate failed: " + err.text() : std::string("InstallUpdate done"));
    s->send(answerLine(request.id, err), true);
    const vpn::VPNStatus now = tunnel_.Status();
    {
        std::lock_guard lock(mu_);
        --s->quiet;
        if (!s->watching) s->send(eventLine(shownTo(now, s->uid)), false);
    }
    if (opts_.updateAnswered) opts_.updateAnswered();
}

void Service::publishStatus(const vpn::VPNStatus& now) {
    if (told_ && sameState(*told_, now)) return;
    told_ = now;
    note("tunnel state " + now.State + (now.Error.empty() ? "" : ": " + now.Error));
    for (auto& s : sessions_) {
        if (s->quiet == 0 || s->watching) s->send(eventLine(shownTo(now, s->uid)), false);
    }
}

std::size_t Service::sessionsOf(uid_t uid) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(sessions_, [uid](const auto& s) { return s->uid == uid && !s->done.load(); }));
}

vpn::VPNStatus Service::shownTo(vpn::VPNStatus status, uid_t uid) const {
    if (uid == 0 || status.ServerName.empty()) return status;
    auto asked = askedName_.find(uid);
    if (asked == askedName_.end() || asked->second != status.ServerName) status.ServerName.clear();
    return status;
}

void Service::note(std::string_view event) {
    if (opts_.log != nullptr) opts_.log->write(event);
}

}  // namespace nuo::daemon
