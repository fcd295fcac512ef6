#pragma once
// The tunnel service: accepts permitted clients on a listening Unix socket, reads their request
// lines, carries them out on the one tunnel of the machine and tells its clients each state the
// tunnel passes through, as the tunnel tells it. One thread per client; a Connect runs on a
// thread of its own, so that the same client can still ask for the status or disconnect while it
// is under way.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/event_log.h"
#include "vpn/tunnel.h"

namespace nuo::daemon {

struct ServiceOptions {
    gid_t group = 0;                 // besides root, members of this group may use the service
    std::size_t maxClients = 64;     // further clients are answered with an error and closed
    std::size_t maxClientsPerUser = 8;  // so that one user cannot take every place
    std::chrono::seconds sendTimeout{2};       // a client that reads nothing for this long is dropped
    EventLog* log = nullptr;  // the service's own log of requests and state changes; null: none
    // Installs the update at the address (InstallUpdate); empty: updates are refused. It runs on a
    // thread of its own, as a connect does.
    std::function<Error(const std::string& url)> installUpdate;
    // Called once the answer to an InstallUpdate has been sent (or could not be).
    std::function<void()> updateAnswered;
};

class Service {
public:
    Service(vpn::Tunnel& tunnel, ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Serves clients on `listenFd` (not taken over) until stop(); then disconnects the tunnel,
    // closes every client and returns once all their threads have ended.
    void run(int listenFd);
    // From any thread (a signal-waiting one): makes run() end.
    void stop();

private:
    struct Session;
    void serve(const std::shared_ptr<Session>& s);
    void handleLine(const std::shared_ptr<Session>& s, std::string_view line);
    void runChanging(const std::shared_ptr<Session>& s, const struct Request& request);
    void runUpdate(const std::shared_ptr<Session>& s, const struct Request& request);
    // Tells a state the tunnel passed through to every client that is not waiting for a change of
    // its own (one that watches hears it all the same), when it differs from the state told last.
    void publishStatus(const vpn::VPNStatus& now);  // under mu_
    void reapFinished(bool all);
    void note(std::string_view event);
    std::size_t sessionsOf(uid_t uid) const;  // under mu_
    // The status as `uid` is told it: a server's name reaches root and the users whose last
    // connect asked for a server of that name, no one else (under mu_).
    vpn::VPNStatus shownTo(vpn::VPNStatus status, uid_t uid) const;

    vpn::Tunnel& tunnel_;
    ServiceOptions opts_;
    int wake_[2] = {-1, -1};

    std::mutex mu_;  // sessions_, stopping_, told_, askedName_, the sessions' `quiet` and `watching`
    bool stopping_ = false;
    std::list<std::shared_ptr<Session>> sessions_;
    std::optional<vpn::VPNStatus> told_;
    std::map<uid_t, std::string> askedName_;  // the server name of each user's last connect
};

}  // namespace nuo::daemon
