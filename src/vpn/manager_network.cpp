// Network changes while connected: the routes that bypass the tunnel (the server's /32 and the
// private ranges) follow the physical default gateway when it or its interface changes.
#include <condition_variable>
#include <mutex>

#include "vpn/manager.h"

namespace nuo::vpn {

// One connection's watch over the routing table and the state of its worker. The platform's
// watch only raises a flag; the worker (a task of the Manager) waits for the table to settle and
// then looks at it.
class NetworkFollower {
public:
    explicit NetworkFollower(uint64_t gen) : generation(gen) {}

    // Raised by the watch; kept apart from the follower so that a running callback never holds
    // the last reference to the follower (which owns the watch).
    struct Flag {
        std::mutex mu;
        std::condition_variable_any cv;
        bool raised = false;
        void raise() {
            {
                std::lock_guard lock(mu);
                raised = true;
            }
            cv.notify_all();
        }
    };

    const uint64_t generation;
    const std::shared_ptr<Flag> flag = std::make_shared<Flag>();

    void setWatch(std::unique_ptr<RouteWatch> w) { watch_ = std::move(w); }

    // Waits for a change, then until the table has been quiet for `settle`; false once stopped.
    bool nextChange(Clock& clock, Clock::Duration settle) {
        const std::stop_token token = stop_.get_token();
        {
            std::unique_lock lock(flag->mu);
            if (!flag->cv.wait(lock, token, [&] { return flag->raised; })) return false;
            flag->raised = false;
        }
        for (;;) {
            if (!clock.sleepFor(settle, token)) return false;
            std::lock_guard lock(flag->mu);
            if (!flag->raised) return true;
            flag->raised = false;  // still changing: wait once more
        }
    }

    // Ends the watch (waiting for a running callback) and the worker's loop. The worker's
    // current pass, if any, finishes on its own: it acts only while the follower is the
    // Manager's.
    void stop() {
        stop_.request_stop();
        watch_.reset();
    }

private:
    std::stop_source stop_;
    std::unique_ptr<RouteWatch> watch_;
};

void Manager::followNetwork(const std::shared_ptr<Connection>& c) {
    auto follower = std::make_shared<NetworkFollower>(c->generation);
    auto watch = platform_->watchRouteChanges([flag = follower->flag] { flag->raise(); });
    // Without a watch the connection goes on as it is; only a network change would hurt it.
    if (!watch) return;
    follower->setWatch(std::move(*watch));
    loop_.call([&] { c->follower = follower; });
    // Taken down meanwhile: the watch ends here.
    if (!c->undo.push("network follower", [follower] { follower->stop(); })) return;
    // A change between the route set-up and the start of the watch counts too.
    follower->flag->raise();
    tasks_.spawn([this, follower] {
        while (follower->nextChange(clock_, opts_.networkSettle)) onNetworkChange(follower);
    });
}

void Manager::onNetworkChange(const std::shared_ptr<NetworkFollower>& follower) {
    std::shared_ptr<Connection> c;
    std::string server;
    GatewayInfo saved;
    uint32_t tunIf = 0;
    if (!loop_.call([&] {
            if (!conn_ || conn_->follower != follower || !std::holds_alternative<state::Connected>(state_))
                return false;
            c = conn_;
            server = c->serverIP;
            saved = c->gateway;
            tunIf = c->tunIfIndex;
            // A new connect touches nothing while routes move.
            ++busy;
            return true;
        }))
        return;
    // Looked up afresh, then cached: the cache may hold the gateway of the old network.
    auto gw = platform_->getPhysicalGateway(tunIf);
    loop_.call([&] {
        if (gw) {
            cachedGateway = *gw;
            cachedGatewayTime = clock_.now();
        } else {
            cachedGateway.reset();
        }
    });
    // No default route: the network is gone for now; the next change tells when it is back.
    Error moveError;
    bool added = false;
    if (gw && *gw == saved) {
        // The same gateway, perhaps after its link went down and up again, which took the routes
        // through it away: put back whatever is missing.
        platform_->restoreBypassRoutes(server, *gw);
        added = true;
    } else if (gw) {
        moveError = platform_->moveBypassRoutes(server, saved, *gw);
        added = !moveError;
    }
    if (added) {
        const bool ours = loop_.call([&] {
            if (conn_ != c) return false;
            c->gateway = *gw;
            return true;
        });
        // A clean-up took the routes meanwhile, with the gateway it knew: those added here are
        // ours to remove.
        if (!ours) platform_->removeBypassRoutes(server, *gw);
    }
    leaveBusy();
    if (moveError) {
        tunnelLost(follower->generation, "Network changed: the VPN server cannot be reached through the new gateway " +
                                             gw->IP + ": " + moveError.text());
    }
}

}  // namespace nuo::vpn
