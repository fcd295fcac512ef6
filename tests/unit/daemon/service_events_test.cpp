// Changes the tunnel makes on its own (a drop, the steps of a reconnect) reach the service's
// clients at once, not only with the service's poll; the reconnect setting travels the protocol.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/client.h"
#include "daemon/listen_socket.h"
#include "daemon/service.h"
#include "support/env.h"

namespace nuo::daemon {
namespace {

using namespace std::chrono_literals;
using vpn::testing::Env;
using vpn::testing::kLink;

class Told {
public:
    void operator()(const vpn::VPNStatus& s) {
        std::lock_guard lock(mu_);
        all_.push_back(s.State + "/" + std::to_string(s.ReconnectTriesLeft) + "/" + (s.Blocked ? "1" : "0"));
        cv_.notify_all();
    }
    // Waits (5 s at most) until `step` is told after the one found last; answers all told so far.
    std::vector<std::string> waitFor(const std::string& step) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 5s, [&] {
            auto it = std::find(all_.begin() + static_cast<long>(from_), all_.end(), step);
            if (it == all_.end()) return false;
            from_ = static_cast<std::size_t>(it - all_.begin()) + 1;
            return true;
        });
        return all_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> all_;
    std::size_t from_ = 0;
};

TEST(TunnelServiceEvents, DropAndReconnectStepsReachClientsAtOnce) {
    Env env;
    env.opts.socksWaitTimeout = 10s;  // a loaded machine
    env.opts.tunWaitTimeout = 10s;
    vpn::ManagerTunnel tunnel(std::make_unique<vpn::Manager>(env.fake, env.opts));
    const std::string path = (env.root / "svc.sock").string();
    auto listening = ListenSocket::open(path, getgid());
    ASSERT_TRUE(listening) << listening.error().text();
    ServiceOptions so;
    so.group = getgid();
    so.statePoll = std::chrono::hours(1);  // only the at-once path can tell
    Service service(tunnel, so);
    std::thread serving([&] { service.run(listening->fd()); });

    {
        ServiceTunnel asker(path), watcher(path);
        Told told;
        watcher.setStateListener(std::ref(told));
        (void)watcher.Status();  // attached before anything happens
        asker.SetKillSwitch(true);
        asker.SetAutoReconnect(false);
        ASSERT_TRUE(asker.Connect(kLink, "Test").ok());
        told.waitFor("connected/0/0");

        env.fake->crash("xray");
        auto steps = told.waitFor("error/0/1");
        EXPECT_EQ(steps.back(), "error/0/1");
        EXPECT_TRUE(asker.Status().Blocked);
        EXPECT_TRUE(env.fake->killSwitchOn());

        asker.SetAutoReconnect(true);
        ASSERT_TRUE(asker.Connect(kLink, "Test").ok());
        env.fake->crash("xray");
        told.waitFor("reconnecting/5/1");
        EXPECT_EQ(asker.Status().ReconnectTriesLeft, 5);
        env.clock.advance(1s);
        steps = told.waitFor("connected/0/0");
        EXPECT_EQ(steps.back(), "connected/0/0");
        watcher.setStateListener(nullptr);
    }
    service.stop();
    serving.join();
}

}  // namespace
}  // namespace nuo::daemon
