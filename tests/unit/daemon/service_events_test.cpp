// Every state the tunnel passes through reaches the service's clients as the tunnel tells it: the
// steps of a connect another client asked for, a drop, the steps of a reconnect; the reconnect
// setting travels the protocol.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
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
    // Each step told so far, a repeat of the one before it left out ("connecting" with the
    // server's address, then with its name).
    std::vector<std::string> steps() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& step : all_)
            if (out.empty() || out.back() != step) out.push_back(step);
        return out;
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

// The service over a manager on the fake platform, serving its own socket until it goes; clients
// go before it.
class Served {
public:
    Served() {
        env.opts.socksWaitTimeout = 10s;  // a loaded machine
        env.opts.tunWaitTimeout = 10s;
        tunnel_ = std::make_unique<vpn::ManagerTunnel>(std::make_unique<vpn::Manager>(env.fake, env.opts));
        auto listening = ListenSocket::open(path, getgid());
        if (!listening) throw std::runtime_error(listening.error().text());
        listening_.emplace(std::move(*listening));
        ServiceOptions so;
        so.group = getgid();
        service_ = std::make_unique<Service>(*tunnel_, so);
        serving_ = std::thread([this] { service_->run(listening_->fd()); });
    }
    ~Served() {
        service_->stop();
        serving_.join();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    Env env;
    const std::string path = (env.root / "svc.sock").string();

private:
    std::unique_ptr<vpn::ManagerTunnel> tunnel_;
    std::optional<ListenSocket> listening_;
    std::unique_ptr<Service> service_;
    std::thread serving_;
};

TEST(TunnelServiceEvents, DropAndReconnectStepsReachClientsAtOnce) {
    Served served;
    Env& env = served.env;
    const std::string& path = served.path;

    {
        ServiceTunnel asker(path), watcher(path);
        Told told;
        watcher.setStateListener(std::ref(told));
        (void)watcher.Status();  // attached before anything happens
        asker.SetKillSwitch(true);
        asker.SetAutoReconnect(false);
        ASSERT_TRUE(asker.Connect(kLink, "Test").ok());
        told.waitFor("connected/0/0");

        env.fake->processes().crash("xray");
        auto steps = told.waitFor("error/0/1");
        EXPECT_EQ(steps.back(), "error/0/1");
        EXPECT_TRUE(asker.Status().Blocked);
        EXPECT_TRUE(env.fake->firewall().killSwitchOn());

        asker.SetAutoReconnect(true);
        ASSERT_TRUE(asker.Connect(kLink, "Test").ok());
        env.fake->processes().crash("xray");
        told.waitFor("reconnecting/5/1");
        EXPECT_EQ(asker.Status().ReconnectTriesLeft, 5);
        env.clock.advance(1s);
        steps = told.waitFor("connected/0/0");
        EXPECT_EQ(steps.back(), "connected/0/0");
        watcher.setStateListener(nullptr);
    }
}

// A connect one client asks for reaches another as it happens, through the tunnel's pushed states
// alone (nothing reads the state after it); the client that asked hears its own states before the
// answer, since it watches.
TEST(TunnelServiceEvents, AConnectAskedByOneClientReachesAnotherStepByStep) {
    Served served;
    const std::string& path = served.path;

    {
        ServiceTunnel asker(path), watcher(path);
        Told askerHeard, watcherHeard;
        asker.setStateListener(std::ref(askerHeard));
        watcher.setStateListener(std::ref(watcherHeard));
        (void)asker.Status();  // both attached and watching before anything happens
        (void)watcher.Status();
        const std::vector<std::string> connect{"connecting/0/0", "connected/0/0"};
        ASSERT_TRUE(asker.Connect(kLink, "Test").ok());
        EXPECT_EQ(askerHeard.steps(), connect);
        watcherHeard.waitFor("connected/0/0");
        EXPECT_EQ(watcherHeard.steps(), connect);

        const std::vector<std::string> both{"connecting/0/0", "connected/0/0", "disconnecting/0/0", "disconnected/0/0"};
        ASSERT_TRUE(asker.Disconnect().ok());
        EXPECT_EQ(askerHeard.steps(), both);
        watcherHeard.waitFor("disconnected/0/0");
        EXPECT_EQ(watcherHeard.steps(), both);
        asker.setStateListener(nullptr);
        watcher.setStateListener(nullptr);
    }
}

// With no service to tell the tunnel's states, the client tells its listener what the page shows:
// the connect that could not be asked for failed, and after a disconnect there is no tunnel.
TEST(TunnelServiceEvents, WithoutAServiceTheClientTellsWhatThePageShows) {
    Env env;
    ServiceTunnel client((env.root / "absent.sock").string());
    std::vector<std::pair<std::string, std::string>> heard;  // state, error
    client.setStateListener([&](const vpn::VPNStatus& s) { heard.emplace_back(s.State, s.Error); });
    const Error refused = client.Connect(kLink, "Test");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.text().find("the tunnel service nuo-vpnd is not running"), std::string::npos) << refused.text();
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{"error", refused.text()}}));
    const vpn::VPNStatus status = client.Status();
    EXPECT_EQ(status.State, "disconnected");
    EXPECT_EQ(status.Error, refused.text());

    EXPECT_TRUE(client.Disconnect().ok());
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard.back(), (std::pair<std::string, std::string>{"disconnected", refused.text()}));
    client.setStateListener(nullptr);
}

// An update runs on a thread of its own: the client that asked can still ask for the status; its
// answer carries the installer's outcome, and only then is the service told that it was sent.
TEST(TunnelServiceEvents, AnUpdateIsInstalledBesideTheOtherRequests) {
    Env env;
    vpn::ManagerTunnel tunnel(std::make_unique<vpn::Manager>(env.fake, env.opts));
    const std::string path = (env.root / "svc.sock").string();
    auto listening = ListenSocket::open(path, getgid());
    ASSERT_TRUE(listening) << listening.error().text();
    std::promise<void> entered, goOn;
    std::shared_future<void> release = goOn.get_future().share();
    std::atomic<int> answered{0};
    std::string asked;
    ServiceOptions so;
    so.group = getgid();
    so.installUpdate = [&](const std::string& url) {
        asked = url;
        entered.set_value();
        release.wait();
        return Error("the update's version 3.0.0 is not newer than the installed 3.0.0");
    };
    so.updateAnswered = [&] { ++answered; };
    Service service(tunnel, so);
    std::thread serving([&] { service.run(listening->fd()); });
    {
        ServiceTunnel client(path);
        auto outcome = std::async(std::launch::async, [&] { return client.installUpdate("https://nuo.local/u.deb"); });
        entered.get_future().wait();
        EXPECT_EQ(client.Status().State, "disconnected");
        EXPECT_EQ(client.installUpdate("https://nuo.local/u.deb").text(), "an update is already being installed");
        EXPECT_EQ(answered.load(), 0);
        goOn.set_value();
        EXPECT_EQ(outcome.get().text(), "the update's version 3.0.0 is not newer than the installed 3.0.0");
        EXPECT_EQ(asked, "https://nuo.local/u.deb");
        EXPECT_EQ(client.installUpdate("file:///etc/shadow").text(), "the update's address must be an http or https address");
    }
    service.stop();
    serving.join();
    EXPECT_EQ(answered.load(), 1);
}

}  // namespace
}  // namespace nuo::daemon
