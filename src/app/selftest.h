#pragma once
// The self-test: one run that proves the product on this machine with its own parts (the Manager
// over this system's platform, the leak test, the firewall's and the routes' own views), step by
// step, and takes everything it made down again in the usual order, also when a step fails or the
// user stops it.
//   start       rights, no other tunnel of ours, the tool directory's programs, the web view's runtime, the
//   physical
//               gateway, the firewall engine
//   connect     with the kill switch on, each step timed: port, xray, adapter, configure, routes,
//               kill switch; then the tunnel's check through the server
//   check       the adapter, the routes and the kill switch's rules read back and compared
//   traffic     the exit address from every echo service, the leak test, a connection on the
//               physical interface, a DNS question outside the tunnel, IPv6
//   drop        Xray ended: the block holds within 2 s, then the reconnect brings traffic back
//   disconnect  routes, rules, adapter and programs gone; direct traffic again
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/leak_test.h"
#include "app/selftest_report.h"
#include "app/selftest_system.h"
#include "common/error.h"
#include "vpn/manager.h"

namespace nuo::app {

// When each step of a connect was done, as the Manager tells it (ManagerOptions::onConnectStep).
class ConnectStepLog {
public:
    struct Entry {
        std::string step;
        std::chrono::steady_clock::time_point at;
        Error err;
    };
    void clear();
    void done(std::string_view step, const Error& err);
    std::vector<Entry> entries() const;

private:
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
};

struct SelftestSetup {
    std::string link;
    std::string version;
    std::string os;
    std::vector<std::string> echoServices;  // each one must answer the same exit address
    LeakTestSetup leakTest;                 // its echo services are `echoServices`
    std::string dnsTestHost;                // asked outside the tunnel, where no answer may come
    std::chrono::milliseconds probeTimeout{3000};
    std::chrono::milliseconds blockWithin{2000};       // after Xray ends
    std::chrono::milliseconds reconnectWithin{45000};  // the first retry comes after 3 s
    std::chrono::milliseconds goneWithin{5000};        // adapter and programs after the disconnect
    // Runs once connected, before anything is read back (tests break the rules here).
    std::function<void()> afterConnect;
};

// The automatic reconnect of the self-test's tunnel: as the program's, but the first retry comes
// after 3 s instead of 1 s, so that the probes of the hold run before it.
inline const std::vector<vpn::Clock::Duration> kSelftestReconnectDelays = {
    std::chrono::seconds(3), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
    std::chrono::seconds(16)};

class Selftest {
public:
    Selftest(vpn::Manager& manager, vpn::Platform& platform, SelftestSystem& system,
             std::shared_ptr<ConnectStepLog> steps, SelftestSetup setup);
    SelftestReport run();
    // From any thread: the run goes on to the disconnect at its next step, a connect under way is
    // given up, and everything made is taken down in the usual order before run() returns.
    void stop();
    // Until run() has returned, at most `timeout`; true when it has.
    bool waitUntilDone(std::chrono::milliseconds timeout);

private:
    struct Outcome {
        bool ok = true;
        std::string detail;
        std::string code;
        std::string codeText;
    };
    static Outcome passed(std::string detail) { return {true, std::move(detail), "", ""}; }
    Outcome failedWith(std::string detail, const Error& err);

    // Runs and records one step unless the run was given up or stopped (then it is skipped);
    // `fatal`: a failure gives the run up.
    bool step(std::string name, const std::function<Outcome()>& fn, bool fatal = false);
    void skip(std::string name, std::string why = {});
    // Records a step that ran from `start`.
    void record(std::string name, Outcome o, std::chrono::steady_clock::time_point start);
    bool goingOn() const { return !abandoned_ && !stopped_.load(); }

    void startPhase();  // selftest.cpp
    void connectPhase();
    void checkPhase();  // selftest_phases.cpp
    void trafficPhase();
    void dropPhase();
    void disconnectPhase();

    // What must not get through while a block holds: "" when nothing did, else what did.
    std::string blockLeaks();
    bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
    std::string echoHost();  // the first echo service's IPv4 address
    uint16_t echoPort() const;

    vpn::Manager& manager_;
    vpn::Platform& platform_;
    SelftestSystem& system_;
    std::shared_ptr<ConnectStepLog> steps_;
    SelftestSetup setup_;

    SelftestReport report_;
    bool abandoned_ = false;
    bool connectTried_ = false;
    std::atomic<bool> stopped_{false};
    vpn::GatewayInfo gateway_;
    std::string serverIP_;
    std::string exitAddress_;
    std::string echoAddress_;

    std::mutex stopMu_;
    std::condition_variable stopCv_;
    int stopTakeDowns_ = 0;  // Disconnects of stop() under way

    std::mutex doneMu_;
    std::condition_variable doneCv_;
    bool done_ = false;
};

}  // namespace nuo::app
