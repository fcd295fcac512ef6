#include "vpn/manager.h"

#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "config/vless.h"
#include "vpn/netaddr.h"
#include "vpn/new_file.h"
#include "vpn/poll.h"

namespace nuo::vpn {

namespace fs = std::filesystem;

namespace {

// The configuration holds the account's credentials and sits in a temporary directory that
// other users may share: owner-only permissions, and never written through a planted link.
Error writeConfig(const fs::path& path, const std::string& content) {
    std::error_code ec;
    const fs::path dir = path.parent_path();
    fs::create_directories(dir, ec);  // a failure shows up below
    if (fs::is_symlink(fs::symlink_status(dir, ec)))
        return Error("open " + path.string() + ": " + dir.string() + " is a symbolic link");
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    fs::remove(path, ec);  // replaces an earlier file; removes a link itself, not its target
    return writeNewFile(path, content);
}

Error cancelledError() { return Error(std::string(kConnectionCancelled)); }

// The tunnel check and the watchdog ask the first of the tunnel's resolvers.
constexpr std::string_view kCheckResolver = kDNSServers[0];

Error checkExists(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return Error("stat " + path.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace

// One run of Connect: the connection it makes, so that a failure or a cancelled attempt undoes
// exactly its own changes even when the manager's fields already belong to someone else.
struct Manager::Attempt {
    uint64_t gen = 0;
    std::string link;
    std::shared_ptr<Connection> conn = std::make_shared<Connection>();
    int port = 0;
    std::shared_ptr<Process> xrayProc, tunProc;
    std::future<Result<GatewayInfo>> gateway;
    std::future<void> permits;
    std::future<Error> check;  // the proof that the server forwards, asked for beside the steps
    std::stop_source checkStop;

    // Runs `fn` on the loop only while this attempt is the current one.
    template <class F>
    bool store(Manager& m, F&& fn) {
        return m.loop_.call([&] {
            if (m.generation != gen) return false;
            fn();
            return true;
        });
    }
    // The connect reaches `phase` while this attempt is the current one, `fn` run beside it; the
    // listener hears of it before this returns.
    template <class F>
    bool advance(Manager& m, ConnectPhase phase, F&& fn) {
        if (!store(m, [&] {
                fn();
                (void)m.enter(event::PhaseReached{phase});
            }))
            return false;
        m.tellListener();
        return true;
    }
    bool advance(Manager& m, ConnectPhase phase) {
        return advance(m, phase, [] {});
    }
    // Records the undo of a change of this attempt's; false when the connection was taken down
    // meanwhile (the undo has run then).
    bool record(std::string what, std::function<void()> undo, WhileBlocked whileBlocked = WhileBlocked::undo) {
        return conn->undo.push(std::move(what), std::move(undo), whileBlocked);
    }
    // A newer Connect or a Disconnect took over: undo what this attempt made.
    Error cancelled(Manager& m) {
        m.undoAttempt(*this);
        return cancelledError();
    }
};

Manager::Manager(std::shared_ptr<Platform> platform, ManagerOptions options)
    : platform_(std::move(platform)),
      opts_(std::move(options)),
      clock_(opts_.clock ? *opts_.clock : systemClock()),
      waitClock_(opts_.waitClock ? *opts_.waitClock : systemClock()),
      baseDir(opts_.baseDir.empty() ? "." : opts_.baseDir),
      xrayPath((toolDir() / platform_->xrayFileName()).string()),
      tunExePath((toolDir() / platform_->tun2socksFileName()).string()) {}

Manager::~Manager() {
    loop_.call([&] { stopReconnectOnLoop(); });
    Disconnect();
    tasks_.joinAll();
}

void Manager::stepDone(std::string_view step, const Error& err) const {
    if (opts_.onConnectStep) opts_.onConnectStep(step, err);
}

bool isCancelled(const Error& err) { return err.has(kConnectionCancelled); }

fs::path Manager::toolDir() const { return fs::path(baseDir) / kToolDirName; }

fs::path Manager::configPath() const {
    std::error_code ec;
    fs::path tmp = opts_.tempDir.empty() ? fs::temp_directory_path(ec) : opts_.tempDir;
    return tmp / kConfigDirName / kConfigFileName;
}

bool Manager::current(uint64_t gen) {
    return loop_.call([&] { return generation == gen; });
}

// A connect waiting for the clean-ups before it learns of this once the task has run.
void Manager::leaveBusy() {
    loop_.call([&] { --busy; });
}

Error Manager::Connect(std::string_view link, std::string_view name) { return connect(link, name, std::nullopt); }

Error Manager::connect(std::string_view link, std::string_view name, std::optional<uint64_t> resumes,
                       uint64_t* attemptGen) {
    Attempt a;
    a.link = link;
    Error refused;
    const bool accepted = loop_.call([&] {
        const auto named = [&] { serverName = name; };
        if (resumes) {
            if (generation != *resumes || !enter(event::RetryDue{}, named)) refused = cancelledError();
        } else if (!enter(event::Connect{}, named)) {
            refused = Error("already connected or connecting");
        } else {
            // The user's own connect takes over from an automatic reconnect.
            stopReconnectOnLoop();
        }
        if (refused) return false;
        // An earlier attempt still waiting below learns that it is superseded.
        a.gen = ++generation;
        ++busy;
        return true;
    });
    if (!accepted) return refused;
    if (attemptGen) *attemptGen = a.gen;
    tellListener();
    // Clean-ups of earlier connections finish before this one touches the system.
    loop_.waitUntil([&] { return busy == 1 || generation != a.gen; });
    Error err = connectSteps(a);
    leaveBusy();
    return err;
}

Error Manager::connectSteps(Attempt& a) {
    if (!current(a.gen)) return cancelledError();
    std::string config;
    if (Error e = prepare(a, config)) return e;
    if (Error e = bringUp(a, config)) return e;
    return finish(a);
}

// Checks, the stale state of an earlier run, the link, the port and the configuration file.
Error Manager::prepare(Attempt& a, std::string& config) {
    if (!platform_->isAdmin())
        return fail(a, "Administrator privileges required. Run as administrator.",
                    Error("administrator privileges required"));

    // A block held after a drop stays while this connect starts: no moment in the clear.
    bool keepBlock = false;
    if (!a.store(*this, [&] { keepBlock = blocksTraffic(state_, false); })) return a.cancelled(*this);
    platform_->cleanupStaleStateKeepingKillSwitch(toolDir(), kTunGateway);
    if (!keepBlock) {
        resetFirewall();
        platform_->restoreDNS();  // a crash while connected leaves the tunnel's resolvers behind
    }

    auto cfg = config::ParseVlessLink(a.link);
    if (!cfg) return fail(a, "Failed to parse VLESS link: " + cfg.error().text(), cfg.error());

    if (Error e = validateIP(cfg->Address)) return fail(a, "Invalid server address: " + cfg->Address, e);
    bool blockNow = false;
    if (!a.store(*this, [&] {
            serverIP = a.conn->serverIP = cfg->Address;
            blockNow = blocksTraffic(state_, killSwitch);
        }))
        return a.cancelled(*this);
    // With the kill switch on nothing leaves in the clear from here on, not even while the
    // programs start; a failure to block shows as the kill switch's warning once connected.
    if (blockNow) (void)syncFirewall();

    auto port = findFreePort(opts_.portFirst, opts_.portLast);
    if (!port) return fail(a, "No free port available", port.error());
    a.port = *port;
    stepDone("port");

    auto json = cfg->ToXrayJSON(*port);
    if (!json) return fail(a, "Failed to generate xray config: " + json.error().text(), json.error());

    config = configPath().string();
    if (Error e = writeConfig(config, *json)) return fail(a, "Failed to write config: " + e.text(), e);

    if (Error e = checkExists(xrayPath)) {
        Error err = wrap(platform_->xrayFileName() + " not accessible: ", e);
        return fail(a, err.text(), err);
    }
    if (Error e = checkExists(tunExePath)) {
        Error err = wrap(platform_->tun2socksFileName() + " not accessible: ", e);
        return fail(a, err.text(), err);
    }
    return {};
}

// The two programs and the adapter they make.
Error Manager::bringUp(Attempt& a, const std::string& config) {
    if (!a.advance(*this, ConnectPhase::programs, [&] {
            a.conn->generation = a.gen;
            conn_ = a.conn;
        }))
        return a.cancelled(*this);
    // The gateway lookup and the programs' permits run beside the start of the two programs.
    std::promise<Result<GatewayInfo>> gwPromise;
    a.gateway = gwPromise.get_future();
    tasks_.spawn([this, p = std::make_shared<decltype(gwPromise)>(std::move(gwPromise))] {
        p->set_value(getCachedGatewayInfo());
    });
    std::promise<void> permitPromise;
    a.permits = permitPromise.get_future();
    tasks_.spawn([this, p = std::make_shared<decltype(permitPromise)>(std::move(permitPromise))] {
        (void)syncFirewall();
        p->set_value();
    });

    const std::string tools = toolDir().string();
    if (Error e = startProgram(a,
                               {.path = xrayPath,
                                .args = {"-c", config, "-format=json"},
                                .workDir = tools,
                                .env = {{"XRAY_LOCATION_ASSET", tools}},
                                .user = platform_->tunnelUser()},
                               "xray", a.xrayProc))
        return e;
    if (Error e = waitForXray(a)) return e;
    stepDone("xray");
    // Asked while the adapter, its settings and the routes are made: the check adds at most its
    // own round trip to the connect.
    std::promise<Error> checkPromise;
    a.check = checkPromise.get_future();
    tasks_.spawn([this, gen = a.gen, port = a.port, stop = a.checkStop.get_token(),
                  p = std::make_shared<decltype(checkPromise)>(std::move(checkPromise))] {
        p->set_value(checkTunnel(port, kCheckResolver, opts_.tunnelCheckTimeout,
                                 [&] { return stop.stop_requested() || !current(gen); }));
    });

    // The adapter never outlives its connection: every clean-up ends tun2socks, so each connect
    // starts it anew.
    if (Error e = startProgram(a,
                               {.path = tunExePath,
                                .args = {"-device", "tun://" + std::string(kTunName), "-proxy",
                                         "socks5://127.0.0.1:" + std::to_string(a.port), "-loglevel", "silent"},
                                .workDir = tools,
                                .env = {},
                                .user = platform_->tunnelUser()},
                               "tun2socks", a.tunProc))
        return e;
    const bool tunUp = pollWithBackoff([&] { return !current(a.gen) || platform_->interfaceExists(kTunName); },
                                       opts_.tunWaitTimeout, kTunPollInitial, kTunPollMax, waitClock_);
    if (!current(a.gen)) return a.cancelled(*this);
    if (!tunUp) return fail(a, "TUN interface did not appear", Error("TUN interface timeout"));
    stepDone("adapter");
    return {};
}

Error Manager::waitForXray(Attempt& a) {
    Result<PortListener> seen = PortListener::none;
    const bool ended = waitForPort(
        a.port, opts_.socksWaitTimeout,
        [&] {
            if (!current(a.gen)) return PortGate::stop;
            seen = platform_->portListener(static_cast<uint16_t>(a.port), *a.xrayProc);
            if (!seen || *seen == PortListener::other) return PortGate::stop;
            return *seen == PortListener::owner ? PortGate::connect : PortGate::skip;
        },
        waitClock_);
    if (!current(a.gen)) return a.cancelled(*this);
    if (!seen) {
        const std::string message = socksPortUncheckedMessage(a.port);
        return fail(a, message, wrap(message + ": ", seen.error()));
    }
    if (*seen == PortListener::other) {
        const std::string message = socksPortTakenMessage(a.port);
        return fail(a, message, Error(message));
    }
    if (!ended) return fail(a, "Xray SOCKS5 proxy not ready (timeout)", Error("xray not ready"));
    return {};
}

Error Manager::startProgram(Attempt& a, const ProcessStart& start, std::string_view name,
                             std::shared_ptr<Process>& started) {
    auto proc = platform_->startProcess(start);
    if (!proc) return fail(a, "Failed to start " + std::string(name) + ": " + proc.error().text(), proc.error());
    std::shared_ptr<Process> p = std::move(*proc);
    started = p;
    if (!a.record(std::string(name) + " running", [p] {
            p->terminate();
            p->wait();
        }))
        return a.cancelled(*this);
    return {};
}

// The adapter's settings, the routes, the kill switch, and "connected".
Error Manager::finish(Attempt& a) {
    if (!a.advance(*this, ConnectPhase::adapter)) return a.cancelled(*this);
    // Recorded first: a configuration that fails half-way may have changed the resolvers.
    if (!a.record("resolvers set for the adapter", [this] { platform_->restoreDNS(); }, WhileBlocked::keep))
        return a.cancelled(*this);
    // The restore kept from a lost connection is this connection's now.
    loop_.call([&] { heldUndo_.reset(); });
    std::vector<std::string> dns(kDNSServers.begin(), kDNSServers.end());
    auto tunIdx = platform_->configureTUNBatch(kTunName, kTunAddress, kTunPrefix, kTunGateway, dns);
    if (!tunIdx) return fail(a, "Failed to configure TUN: " + tunIdx.error().text(), tunIdx.error());
    stepDone("configure");

    auto gw = a.gateway.get();
    a.permits.wait();
    if (!current(a.gen)) return a.cancelled(*this);
    if (!gw) return fail(a, "Failed to get default gateway: " + gw.error().text(), gw.error(), true);
    if (!a.advance(*this, ConnectPhase::routes, [&] {
            a.conn->tunIfIndex = *tunIdx;
            a.conn->gateway = *gw;
        }))
        return a.cancelled(*this);
    // Recorded first as well: routes added before a failure stay. The undo reads the gateway when
    // it runs, since the routes follow the network's gateway while connected.
    if (!a.record("routes through the adapter and around it", [this, c = a.conn.get()] {
            std::string server;
            GatewayInfo via;
            uint32_t tunIf = 0;
            loop_.call([&] {
                server = c->serverIP;
                via = c->gateway;
                tunIf = c->tunIfIndex;
            });
            platform_->removeRoutesBatch(server, via.IP, via.IfIndex, tunIf, kTunGateway);
        }))
        return a.cancelled(*this);
    if (Error e = platform_->setupRoutesBatch(a.conn->serverIP, gw->IP, gw->IfIndex, *tunIdx, kTunGateway))
        return fail(a, "Failed to set up routes: " + e.text(), e, true);
    stepDone("routes");
    platform_->flushDNSCache();
    return goLive(a);
}

// The kill switch, "connected", and what runs while connected.
Error Manager::goLive(Attempt& a) {
    // From this phase on the state's policy holds the block when the kill switch is chosen; a
    // choice made meanwhile is applied by its own sync, against the newest state.
    bool wantKillSwitch = false;
    if (!a.advance(*this, ConnectPhase::killSwitch, [&] { wantKillSwitch = killSwitch; })) return a.cancelled(*this);
    std::string warning;
    // Rendered anew even over a held block, which permits the adapter of the lost connection.
    const Error refused = syncFirewall(true);
    if (refused && wantKillSwitch) warning = "Warning: Kill Switch failed to activate";
    stepDone("kill switch", refused);

    if (!a.advance(*this, ConnectPhase::check)) return a.cancelled(*this);
    Error unanswered = a.check.get();
    if (!current(a.gen)) return a.cancelled(*this);
    if (unanswered)
        return fail(a, std::string(kServerNoResponse), wrap(std::string(kServerNoResponse) + ": ", unanswered));

    auto stats = std::make_shared<std::stop_source>();
    if (!a.record("traffic poller", [stats] { stats->request_stop(); })) return a.cancelled(*this);
    if (!a.store(*this, [&] {
            (void)enter(event::Up{clock_.now(), warning}, [&] {
                bytesDown = 0;
                bytesUp = 0;
            });
            reconnectLink = a.link;
        }))
        return a.cancelled(*this);
    // This connection's own policy (a held block ends here) is in force from now on.
    (void)syncFirewall();
    tasks_.spawn([this, gen = a.gen, x = a.xrayProc, t = a.tunProc] { watchProcesses(gen, x, t); });
    tasks_.spawn([this, gen = a.gen, port = a.port, token = stats->get_token()] { pollTraffic(gen, port, token); });
    followNetwork(a.conn);
    // "connected" is heard once the connection's policy and its watchers are in place.
    tellListener();
    return {};
}

void Manager::undoAttempt(Attempt& a) {
    a.checkStop.request_stop();
    // A sync of the permits that is still running would otherwise race the clean-up.
    if (a.permits.valid()) a.permits.wait();
    loop_.call([&] {
        if (conn_ == a.conn) conn_.reset();
    });
    release(a.conn);
}

Error Manager::fail(Attempt& a, std::string message, Error err, bool forgetGateway) {
    undoAttempt(a);
    if (forgetGateway) invalidateGatewayCache();
    const bool ours = loop_.call([&] {
        // A step that failed because a Disconnect took its programs away reports the cancel.
        if (generation != a.gen) return false;
        // The user's attempt ends in "error"; a reconnect's goes on after its wait, or gives up.
        (void)enter(event::AttemptFailed{std::move(message)});
        return true;
    });
    if (!ours) return cancelledError();
    (void)syncFirewall();
    releaseKeptIfUnblocked();
    tellListener();
    return err;
}

void Manager::release(const std::shared_ptr<Connection>& c) {
    const std::shared_ptr<UndoStack> keep = loop_.call([&]() -> std::shared_ptr<UndoStack> {
        if (!blocksTraffic(state_, killSwitch)) return nullptr;
        if (!heldUndo_) heldUndo_ = std::make_shared<UndoStack>();
        return heldUndo_;
    });
    if (c && c->undo.replay(keep.get())) platform_->flushDNSCache();
    releaseKeptIfUnblocked();
}

void Manager::releaseKeptIfUnblocked() {
    const std::shared_ptr<UndoStack> kept = loop_.call([&]() -> std::shared_ptr<UndoStack> {
        if (blocksTraffic(state_, killSwitch)) return nullptr;
        return std::exchange(heldUndo_, nullptr);
    });
    // A change kept meanwhile by a clean-up still running is undone by it at once.
    if (kept && kept->replay()) platform_->flushDNSCache();
}

void Manager::tearDown(const std::shared_ptr<Connection>& c) {
    (void)syncFirewall();
    release(c);
}

Error Manager::Disconnect() {
    uint64_t gen = 0;
    std::shared_ptr<Connection> c;
    const bool accepted = loop_.call([&] {
        if (!enter(event::Disconnect{})) return false;
        gen = ++generation;
        ++busy;
        // The user's disconnect ends an automatic reconnect and the held block with it.
        stopReconnectOnLoop();
        reconnectLink.clear();
        c = std::exchange(conn_, nullptr);
        return true;
    });
    if (!accepted) return {};
    tellListener();  // "disconnecting" while the clean-up runs
    // Both programs end here: the adapter does not survive the connection.
    tearDown(c);
    loop_.call([&] {
        // A Connect accepted meanwhile owns the state now.
        if (generation == gen) {
            (void)enter(event::TornDown{}, [&] {
                serverName.clear();
                serverIP.clear();
            });
        }
        --busy;
    });
    tellListener();
    return {};
}

void Manager::watchProcesses(uint64_t gen, std::shared_ptr<Process> xray, std::shared_ptr<Process> tun) {
    if (!xray && !tun) return;
    struct Exits {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> names;
    } exits;
    std::vector<std::jthread> waiters;
    auto waitFor = [&](std::shared_ptr<Process> p, std::string name) {
        if (!p) return;
        waiters.emplace_back([&exits, p = std::move(p), name = std::move(name)] {
            p->wait();
            {
                std::lock_guard lock(exits.mu);
                exits.names.push_back(name);
            }
            exits.cv.notify_one();
        });
    };
    waitFor(xray, "xray");
    waitFor(tun, "tun2socks");
    std::string first;
    {
        std::unique_lock lock(exits.mu);
        exits.cv.wait(lock, [&] { return !exits.names.empty(); });
        first = exits.names.front();
    }
    if (!tunnelLost(gen, first + " process exited unexpectedly")) {
        // Whoever took over ended the programs already; make sure, so that both waiters finish.
        for (const auto& p : {tun, xray})
            if (p) p->terminate();
    }
}

bool Manager::tunnelLost(uint64_t gen, std::string message) {
    std::shared_ptr<Connection> c;
    bool reconnect = false;
    std::stop_token reconnectToken;
    const bool ours = loop_.call([&] {
        // After a Disconnect or a newer Connect the clean-up is someone else's.
        if (generation != gen) return false;
        if (enter(event::Lost{std::move(message)}) && std::holds_alternative<state::Held>(state_)) {
            reconnect = !reconnectLink.empty();
            stopReconnect.emplace();
            reconnectToken = stopReconnect->get_token();
        }
        ++busy;
        c = std::exchange(conn_, nullptr);
        return true;
    });
    if (!ours) return false;
    tearDown(c);
    leaveBusy();
    tellListener();
    if (reconnect) tasks_.spawn([this, gen, reconnectToken] { reconnectLoop(gen, reconnectToken); });
    return true;
}

void Manager::pollTraffic(uint64_t gen, int socksPort, std::stop_token stop) {
    const auto period = opts_.statsPeriod;
    auto next = clock_.now() + period;
    Watchdog watchdog(opts_.watchdog, clock_.now());
    while (clock_.sleepUntil(next, stop)) {
        if (auto stats = platform_->getAdapterStats(kTunName)) {
            const bool stopped = loop_.call([&] {
                if (stop.stop_requested()) return true;
                bytesDown = stats->bytesReceived;
                bytesUp = stats->bytesSent;
                return false;
            });
            if (stopped) return;
            if (watchdog.probeDue(clock_.now(), stats->bytesSent, stats->bytesReceived)) {
                Error unanswered = askThroughProxy(socksPort, kCheckResolver, opts_.tunnelCheckTimeout,
                                                   [&] { return stop.stop_requested(); });
                if (stop.stop_requested()) return;
                if (watchdog.probed(clock_.now(), !unanswered)) {
                    (void)tunnelLost(gen, std::string(kServerStoppedResponding));
                    return;
                }
            }
        }
        const auto now = clock_.now();
        do next += period;
        while (next <= now);
    }
}

Result<GatewayInfo> Manager::getCachedGatewayInfo() {
    std::optional<GatewayInfo> cached;
    Clock::Duration age{};
    loop_.call([&] {
        cached = cachedGateway;
        age = clock_.now() - cachedGatewayTime;
    });
    if (cached && age < kGatewayCacheLifetime && isGatewayStillValid(*cached)) return *cached;
    auto gw = platform_->getGatewayInfoNative();
    if (!gw) return gw;
    loop_.call([&] {
        cachedGateway = *gw;
        cachedGatewayTime = clock_.now();
    });
    return gw;
}

bool Manager::isGatewayStillValid(const GatewayInfo& gw) { return platform_->isInterfaceUp(gw.IfIndex); }

void Manager::invalidateGatewayCache() {
    loop_.call([&] { cachedGateway.reset(); });
}

}  // namespace nuo::vpn
