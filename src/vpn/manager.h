#pragma once
// The tunnel manager: one VPN connection at a time, its two programs, the system changes made for
// it, its status and traffic counters.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vpn/clock.h"
#include "vpn/diagnostics.h"
#include "vpn/platform.h"
#include "vpn/policy.h"
#include "vpn/task_group.h"
#include "vpn/tunnel_check.h"
#include "vpn/tunnel_loop.h"
#include "vpn/tunnel_state.h"
#include "vpn/undo_stack.h"
#include "vpn/watchdog.h"
#include "vpn/types.h"

namespace nuo::vpn {

class NetworkFollower;

struct ManagerOptions {
    std::string baseDir = ".";        // directory of our executable; programs are in "xray" below it
    std::filesystem::path tempDir;    // empty: the user's temporary directory
    Clock* clock = nullptr;           // connection time, gateway cache age, traffic period; system clock
    Clock* waitClock = nullptr;       // the port and adapter waits; system clock
    int portFirst = kSocksPortFirst;  // the SOCKS ports tried
    int portLast = kSocksPortLast;
    Clock::Duration socksWaitTimeout = kSocksWaitTimeout;
    Clock::Duration tunWaitTimeout = kTunWaitTimeout;
    Clock::Duration statsPeriod = kStatsPeriod;
    // Automatic reconnect after a drop: one attempt after each of these waits, on `clock`.
    std::vector<Clock::Duration> reconnectDelays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                    std::chrono::seconds(4), std::chrono::seconds(8),
                                                    std::chrono::seconds(16)};
    // How long the routing table must stay quiet after a change before the gateway is looked up.
    Clock::Duration networkSettle = std::chrono::milliseconds(500);
    // How long a connect asks through the tunnel for the proof that the server forwards; the
    // watchdog's probes while connected take as long.
    std::chrono::milliseconds tunnelCheckTimeout = kTunnelCheckTimeout;
    WatchdogTimes watchdog;
    // Told on the connecting thread as each step of a connect is done, with the step's error
    // ("kill switch": the firewall's refusal; a connect goes on without its block): "port",
    // "xray", "adapter", "configure", "routes", "kill switch". Times the steps for the
    // self-test; must not call into the manager. Null: nobody.
    std::function<void(std::string_view step, const Error& err)> onConnectStep;
};

// What Connect returns when a Disconnect overtook it: the user's own wish, not a failure.
inline constexpr std::string_view kConnectionCancelled = "connection cancelled";
bool isCancelled(const Error& err);

class Manager {
public:
    explicit Manager(std::shared_ptr<Platform> platform, ManagerOptions options = {});
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    Error Connect(std::string_view link, std::string_view serverName);
    Error Disconnect();
    VPNStatus Status();
    void SetKillSwitch(bool on);
    // At rest: the block a tunnel service held for `server` when it ended is put back and held,
    // shown as an error with `message`, until a Disconnect, a connect or the kill switch turned
    // off. Does nothing while a tunnel exists.
    void RestoreHeldBlock(std::string server, std::string message);

    // ---- automatic reconnect (manager_reconnect.cpp) ----
    // Whether a drop is followed by reconnect attempts (on by default); applies to later drops.
    void SetAutoReconnect(bool on);
    // Told of every state the tunnel passes through, with the status as it was then: each step of
    // a connect and its outcome, a disconnect, a drop and every reconnect step, a kill-switch
    // choice that lifts a block, a restored block. In order, one call at a time, never under the
    // manager's lock, on the thread that made the change (or one that delivers beside it), and
    // before the call that made the change returns. Null: none. Once this returns, the previous
    // listener is not running and is never called again. The listener must not call the
    // manager's calls that change the state (Connect, Disconnect, SetKillSwitch, ...).
    using StateListener = std::function<void(const VPNStatus&)>;
    void setStateListener(StateListener listener);

    // The physical gateway, reused for up to 300 s while its interface stays up.
    Result<GatewayInfo> getCachedGatewayInfo();
    bool isGatewayStillValid(const GatewayInfo& gw);
    void invalidateGatewayCache();

    // Where the two programs and the configuration file are.
    std::filesystem::path toolDir() const;
    std::filesystem::path configPath() const;

    // Routes, kill-switch rules and the redacted Xray configuration, for a diagnostics bundle.
    TunnelDiagnostics diagnostics();
    // The rules the tunnel's state asks the firewall for now, to compare the firewall's with.
    NetworkPolicy firewallPolicy();

private:
    struct Attempt;
    // One connection: the values its routes were made with, its programs' watch and follower,
    // and everything it changed on the system with the undo of each. Fields on the loop.
    struct Connection {
        uint64_t generation = 0;
        std::string serverIP;
        GatewayInfo gateway;  // the routes that bypass the tunnel go through it
        uint32_t tunIfIndex = 0;
        std::shared_ptr<NetworkFollower> follower;
        UndoStack undo;
    };

    // `resumes`: a reconnect attempt, which goes ahead only while that generation is current.
    // `attemptGen` receives its generation.
    Error connect(std::string_view link, std::string_view name, std::optional<uint64_t> resumes,
                  uint64_t* attemptGen = nullptr);
    Error connectSteps(Attempt& a);
    // The steps up to the programs' start; the programs and their adapter; from the adapter's
    // settings to "connected".
    Error prepare(Attempt& a, std::string& config);
    Error bringUp(Attempt& a, const std::string& config);
    Error finish(Attempt& a);
    Error goLive(Attempt& a);
    // Until Xray's SOCKS port takes connections. Nothing connects to it before its listeners are
    // known to be that Xray's own: a program of another user that took the port first would
    // receive the tunnel's traffic.
    Error waitForXray(Attempt& a);
    // Starts a program, records its end on the attempt's undo stack and keeps it in `started`.
    Error startProgram(Attempt& a, const ProcessStart& start, std::string_view name,
                       std::shared_ptr<Process>& started);
    // The attempt ends with `message` as its error, after its changes were undone; `forgetGateway`
    // when the cached gateway may be the cause.
    Error fail(Attempt& a, std::string message, Error err, bool forgetGateway = false);
    void undoAttempt(Attempt& a);
    bool current(uint64_t generation);

    // The only writer of the state; on the loop. False when the event does not apply or leaves the
    // state as it is. An accepted event queues the status after it for the listener; `alongside`
    // changes the fields that go with the transition (the server's name, the traffic figures)
    // first, so that the status shows them.
    bool enter(const TunnelEvent& ev, const std::function<void()>& alongside = {});
    VPNStatus statusOnLoop() const;
    // Brings the firewall to the policy of the state as it is now; never on the loop. Calls are
    // taken one at a time and each reads the newest state, so the last one leaves the policy of
    // the last state. The system's error when the firewall refused the policy. `again`: applied
    // also when the firewall holds it already (a new adapter is permitted only when the policy is
    // rendered anew: Windows knows it by its LUID).
    Error syncFirewall(bool again = false);
    void stepDone(std::string_view step, const Error& err = {}) const;
    NetworkPolicy policyOnLoop() const;  // the state's policy
    // Removes every rule of ours (a stale set too); the next sync applies afresh.
    void resetFirewall();

    // Every change of `c` undone, newest first; the resolver cache flushed when there was any.
    // While the state holds a block, the changes that outlast their connection then are kept
    // for the block's end.
    void release(const std::shared_ptr<Connection>& c);
    // Once the state holds no block: the changes kept for its end undone.
    void releaseKeptIfUnblocked();
    // A Disconnect or a drop, once the state has changed and `c` was taken from `conn_` in the
    // same task (so that exactly one clean-up has it): the firewall brought to the new
    // state's policy, then `c` released.
    void tearDown(const std::shared_ptr<Connection>& c);
    void leaveBusy();

    void watchProcesses(uint64_t generation, std::shared_ptr<Process> xray, std::shared_ptr<Process> tun);
    // Connection `generation` cannot go on (one of its programs ended, or the network changed under
    // it): it ends with `message` as its error. False when that connection is no longer the
    // current one, so that the clean-up is someone else's.
    bool tunnelLost(uint64_t generation, std::string message);
    // Every `statsPeriod` while connection `generation` is up: the traffic figures, and the
    // watchdog's probes through Xray's port; the connection is lost when they go unanswered.
    void pollTraffic(uint64_t generation, int socksPort, std::stop_token stop);
    // The attempts after the drop of connection `generation`, until one succeeds, all have failed,
    // or a Disconnect or Connect of the user's takes over.
    void reconnectLoop(uint64_t generation, std::stop_token stop);
    void stopReconnectOnLoop();
    // Hands the queued statuses to the listener, oldest first, until none is left; never on the
    // loop. Called by every thread that changed the state, once its task has run.
    void tellListener();

    // --- Network changes (manager_network.cpp): while connected, the routes that bypass the
    // tunnel follow the physical default gateway. One follower per connection, from "connected"
    // until its connection's undo stops it.
    void followNetwork(const std::shared_ptr<Connection>& c);
    void onNetworkChange(const std::shared_ptr<NetworkFollower>& follower);

    std::shared_ptr<Platform> platform_;
    ManagerOptions opts_;
    Clock& clock_;
    Clock& waitClock_;

    // Set once at construction, read from any thread.
    const std::string baseDir;
    const std::string xrayPath;  // the two programs, in the tool directory
    const std::string tunExePath;

    // Everything from here to `untold_` is touched only by tasks on `loop_`.
    TunnelState state_{state::Disconnected{}};
    std::string serverName;
    std::string serverIP;  // the last connection's server, kept while its block is held
    bool killSwitch = false;
    std::optional<GatewayInfo> cachedGateway;
    Clock::TimePoint cachedGatewayTime{};
    int64_t bytesDown = 0;
    int64_t bytesUp = 0;
    // Automatic reconnect: the choice, the link of the current connection (memory only, never in
    // a status or message) and the loop's stop signal.
    bool autoReconnect = true;
    std::string reconnectLink;
    std::optional<std::stop_source> stopReconnect;
    std::shared_ptr<Connection> conn_;  // the one being made or running
    // Changes of lost connections kept while a block is held; dropped unrun once a new
    // connection has recorded the same change.
    std::shared_ptr<UndoStack> heldUndo_;

    // Each accepted Connect and each Disconnect starts a new generation; a connect attempt, its
    // watcher and its poller act only while the generation they belong to is the current one.
    uint64_t generation = 0;
    // Threads that are still changing the system for some generation (connect attempts and
    // clean-ups). A new connect touches nothing before this is back to zero.
    int busy = 0;
    // The statuses of the transitions not yet told, in the order the state took them.
    std::deque<VPNStatus> untold_;

    // One firewall change at a time (never held by a task on the loop), and the policy the
    // firewall holds (none: not known, so the next sync applies).
    std::mutex policyMu_;
    std::optional<NetworkPolicy> applied_{NetworkPolicy{}};  // nothing of ours at the start

    // Held while the listener is told, so that two threads telling at once keep the order.
    std::mutex listenerMu_;
    StateListener listener_;

    // Destroyed after the tasks have been joined, before the fields its tasks touch.
    TunnelLoop loop_;
    TaskGroup tasks_;
};

}  // namespace nuo::vpn
