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

Error checkExists(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return Error("stat " + path.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace

// One run of Connect: everything it made, so that a failure or a cancelled attempt undoes
// exactly its own changes even when the manager's fields already belong to someone else.
struct Manager::Attempt {
    uint64_t gen = 0;
    std::string link;
    bool resume = false;  // a reconnect attempt
    Resources own;
    bool changedSystem = false;  // from step 10 on
    std::future<Result<GatewayInfo>> gateway;
    std::future<void> permits;
};

Manager::Manager(std::shared_ptr<Platform> platform, ManagerOptions options)
    : platform_(std::move(platform)),
      opts_(std::move(options)),
      clock_(opts_.clock ? *opts_.clock : systemClock()),
      waitClock_(opts_.waitClock ? *opts_.waitClock : systemClock()),
      baseDir(opts_.baseDir.empty() ? "." : opts_.baseDir),
      socksPort(opts_.portFirst) {}

Manager::~Manager() {
    {
        std::lock_guard lock(mu);
        stopReconnectLocked();
    }
    Disconnect();
    tasks_.joinAll();
}

bool isCancelled(const Error& err) { return err.has(kConnectionCancelled); }

fs::path Manager::toolDir() const { return fs::path(baseDir) / kToolDirName; }

fs::path Manager::configPath() const {
    std::error_code ec;
    fs::path tmp = opts_.tempDir.empty() ? fs::temp_directory_path(ec) : opts_.tempDir;
    return tmp / kConfigDirName / kConfigFileName;
}

bool Manager::current(uint64_t gen) {
    std::lock_guard lock(mu);
    return generation == gen;
}

void Manager::leaveBusy() {
    {
        std::lock_guard lock(mu);
        --busy;
    }
    idle.notify_all();
}

Error Manager::Connect(std::string_view link, std::string_view name) { return connect(link, name, std::nullopt); }

Error Manager::connect(std::string_view link, std::string_view name, std::optional<uint64_t> resumes,
                       uint64_t* attemptGen) {
    Attempt a;
    a.link = link;
    a.resume = resumes.has_value();
    {
        std::unique_lock lock(mu);
        if (resumes) {
            if (generation != *resumes) return cancelledError();
        } else {
            if (state == kStateConnecting || state == kStateConnected)
                return Error("already connected or connecting");
            state = kStateConnecting;
            lastError.clear();
            // The user's own connect takes over from an automatic reconnect.
            stopReconnectLocked();
            reconnectTriesLeft = 0;
        }
        serverName = name;
        a.gen = ++generation;
        ++busy;
    }
    if (attemptGen) *attemptGen = a.gen;
    idle.notify_all();  // an earlier attempt still waiting below learns that it is superseded
    Error err;
    {
        // Clean-ups of earlier connections finish before this one touches the system.
        std::unique_lock lock(mu);
        idle.wait(lock, [&] { return busy == 1 || generation != a.gen; });
    }
    err = connectSteps(a);
    leaveBusy();
    return err;
}

Error Manager::connectSteps(Attempt& a) {
    auto cancelled = [&] {
        undoAttempt(a);
        return cancelledError();
    };
    // Stores into the manager's fields only while this attempt is the current one.
    auto store = [&](auto&& fn) {
        std::lock_guard lock(mu);
        if (generation != a.gen) return false;
        fn();
        return true;
    };
    if (!current(a.gen)) return cancelled();

    if (!platform_->isAdmin())
        return fail(a, "Administrator privileges required. Run as administrator.",
                    Error("administrator privileges required"), Cleanup::none);

    // A block held after a drop stays while this connect starts: no moment in the clear.
    bool keepBlock = false;
    if (!store([&] { keepBlock = blocked; })) return cancelled();
    if (keepBlock) platform_->cleanupStaleStateKeepingKillSwitch(kTunGateway);
    else platform_->cleanupStaleState(kTunGateway);

    auto cfg = config::ParseVlessLink(a.link);
    if (!cfg) return fail(a, "Failed to parse VLESS link: " + cfg.error().text(), cfg.error(), Cleanup::none);

    if (Error e = validateIP(cfg->Address)) return fail(a, "Invalid server address: " + cfg->Address, e, Cleanup::none);
    a.own.serverIP = cfg->Address;
    if (!store([&] { serverIP = cfg->Address; })) return cancelled();

    auto port = findFreePort(opts_.portFirst, opts_.portLast);
    if (!port) return fail(a, "No free port available", port.error(), Cleanup::none);
    if (!store([&] { socksPort = *port; })) return cancelled();

    auto json = cfg->ToXrayJSON(*port);
    if (!json) return fail(a, "Failed to generate xray config: " + json.error().text(), json.error(), Cleanup::none);

    const fs::path config = configPath();
    if (Error e = writeConfig(config, *json)) return fail(a, "Failed to write config: " + e.text(), e, Cleanup::none);

    const fs::path tools = toolDir();
    const std::string xrayName = platform_->xrayFileName();
    const std::string tunName = platform_->tun2socksFileName();
    const std::string xray = (tools / xrayName).string();
    const std::string tun = (tools / tunName).string();
    if (Error e = checkExists(xray)) {
        Error err = wrap(xrayName + " not accessible: ", e);
        return fail(a, err.text(), err, Cleanup::none);
    }
    if (Error e = checkExists(tun)) {
        Error err = wrap(tunName + " not accessible: ", e);
        return fail(a, err.text(), err, Cleanup::none);
    }
    if (!store([&] {
            xrayPath = xray;
            tunExePath = tun;
        }))
        return cancelled();

    // The gateway lookup and the permits run beside the start of the two programs.
    a.changedSystem = true;
    {
        std::promise<Result<GatewayInfo>> gwPromise;
        a.gateway = gwPromise.get_future();
        tasks_.spawn([this, p = std::make_shared<decltype(gwPromise)>(std::move(gwPromise))] {
            p->set_value(getCachedGatewayInfo());
        });
        std::promise<void> permitPromise;
        a.permits = permitPromise.get_future();
        tasks_.spawn([this, xray, tun, p = std::make_shared<decltype(permitPromise)>(std::move(permitPromise))] {
            platform_->addFirewallRules(xray, tun);
            p->set_value();
        });
    }

    ProcessStart xrayStart{.path = xray,
                           .args = {"-c", config.string(), "-format=json"},
                           .workDir = tools.string(),
                           .env = {{"XRAY_LOCATION_ASSET", tools.string()}},
                           .groupId = platform_->tunnelGroupId()};
    auto xrayProc = platform_->startProcess(xrayStart);
    if (!xrayProc) return fail(a, "Failed to start xray: " + xrayProc.error().text(), xrayProc.error(), Cleanup::none);
    a.own.xray = std::move(*xrayProc);
    if (!store([&] { xrayCmd = a.own.xray; })) return cancelled();

    const bool portOpen = waitForPort(*port, opts_.socksWaitTimeout, [&] { return !current(a.gen); }, waitClock_);
    if (!current(a.gen)) return cancelled();
    if (!portOpen) return fail(a, "Xray SOCKS5 proxy not ready (timeout)", Error("xray not ready"), Cleanup::full);

    // The adapter never outlives its connection: every clean-up ends tun2socks, so each connect
    // starts it anew.
    ProcessStart tunStart{.path = tun,
                          .args = {"-device", "tun://" + std::string(kTunName), "-proxy",
                                   "socks5://127.0.0.1:" + std::to_string(*port), "-loglevel", "silent"},
                          .workDir = tools.string(),
                          .env = {},
                          .groupId = platform_->tunnelGroupId()};
    auto tunProc = platform_->startProcess(tunStart);
    if (!tunProc)
        return fail(a, "Failed to start tun2socks: " + tunProc.error().text(), tunProc.error(), Cleanup::full);
    a.own.tun = std::move(*tunProc);
    if (!store([&] { tunCmd = a.own.tun; })) return cancelled();

    const bool tunUp = pollWithBackoff([&] { return !current(a.gen) || platform_->interfaceExists(kTunName); },
                                       opts_.tunWaitTimeout, kTunPollInitial, kTunPollMax, waitClock_);
    if (!current(a.gen)) return cancelled();
    if (!tunUp) return fail(a, "TUN interface did not appear", Error("TUN interface timeout"), Cleanup::full);

    std::vector<std::string> dns(kDNSServers.begin(), kDNSServers.end());
    auto tunIdx = platform_->configureTUNBatch(kTunName, kTunAddress, kTunPrefix, kTunGateway, dns);
    if (!tunIdx) return fail(a, "Failed to configure TUN: " + tunIdx.error().text(), tunIdx.error(), Cleanup::full);
    a.own.tunIfIndex = *tunIdx;
    if (!store([&] { tunIfIndex = *tunIdx; })) return cancelled();

    auto gw = a.gateway.get();
    a.permits.wait();
    if (!current(a.gen)) return cancelled();
    if (!gw)
        return fail(a, "Failed to get default gateway: " + gw.error().text(), gw.error(), Cleanup::fullAndGateway);

    a.own.gateway = gw->IP;
    a.own.gatewayIfIndex = gw->IfIndex;
    if (!store([&] {
            savedGateway = gw->IP;
            savedGWIfIdx = gw->IfIndex;
        }))
        return cancelled();
    if (Error e = platform_->setupRoutesBatch(a.own.serverIP, gw->IP, gw->IfIndex, *tunIdx, kTunGateway))
        return fail(a, "Failed to set up routes: " + e.text(), e, Cleanup::fullAndGateway);

    platform_->flushDNSCache();

    // A choice made from here on waits until the state is "connected" and is then applied to
    // this connection; one made before is read here.
    std::lock_guard choiceOrder(killSwitchOrder);
    bool wantKillSwitch = false;
    if (!store([&] {
            wantKillSwitch = killSwitch;
            if (a.resume) lastError.clear();  // the drop's message
        }))
        return cancelled();
    if (wantKillSwitch) {
        if (platform_->enableKillSwitch(a.own.serverIP, xray, tun))
            store([&] { lastError = "Warning: Kill Switch failed to activate"; });
    }

    std::stop_token statsToken;
    if (!store([&] {
            state = kStateConnected;
            connectTime = clock_.now();
            bytesDown = 0;
            bytesUp = 0;
            stopStats.emplace();
            statsToken = stopStats->get_token();
            // This connection's own kill switch (if wanted) is in force now: the hold ends.
            blocked = false;
            reconnectTriesLeft = 0;
            reconnectLink = a.link;
        }))
        return cancelled();
    tasks_.spawn([this, gen = a.gen, x = a.own.xray, t = a.own.tun] { watchProcesses(gen, x, t); });
    tasks_.spawn([this, statsToken] { pollTrafficStats(statsToken); });
    followNetwork(a.gen);
    return {};
}

void Manager::undoAttempt(Attempt& a) {
    if (!a.changedSystem) return;
    // A permit that lands after the clean-up would stay behind.
    if (a.permits.valid()) a.permits.wait();
    bool keepBlock = false;
    {
        std::lock_guard lock(mu);
        if (generation == a.gen) (void)takeResources();
        // Also when a newer Connect cancelled this one: it starts behind the same block.
        keepBlock = blocked;
    }
    release(a.own, keepBlock);
}

Error Manager::fail(Attempt& a, std::string message, Error err, Cleanup cleanup) {
    if (cleanup != Cleanup::none) undoAttempt(a);
    if (cleanup == Cleanup::fullAndGateway) invalidateGatewayCache();
    // A step that failed because a Disconnect took its programs away reports the cancel.
    if (!current(a.gen)) return cancelledError();
    if (a.resume) {
        // The reconnect goes on (or gives up with this message); the state stays "reconnecting".
        std::lock_guard lock(mu);
        if (generation == a.gen) lastError = std::move(message);
        return err;
    }
    setError(a.gen, std::move(message));
    return err;
}

void Manager::setError(uint64_t gen, std::string message) {
    std::lock_guard lock(mu);
    if (generation != gen) return;  // a Disconnect or a newer Connect owns the state now
    state = kStateError;
    lastError = std::move(message);
}

Manager::Resources Manager::takeResources() {
    Resources r;
    r.serverIP = serverIP;
    r.gateway = savedGateway;
    r.gatewayIfIndex = savedGWIfIdx;
    r.tunIfIndex = tunIfIndex;
    r.follower = std::move(networkFollower);
    r.xray = std::move(xrayCmd);
    r.tun = std::move(tunCmd);
    xrayCmd.reset();
    tunCmd.reset();
    if (stopStats) {
        stopStats->request_stop();
        stopStats.reset();
    }
    return r;
}

void Manager::release(const Resources& r, bool keepBlock) {
    stopFollowing(r.follower);
    if (keepBlock) {
        platform_->removeRoutesKeepingKillSwitch(r.serverIP, r.gateway, r.gatewayIfIndex, r.tunIfIndex, kTunGateway);
    } else {
        platform_->removeRoutesBatch(r.serverIP, r.gateway, r.gatewayIfIndex, r.tunIfIndex, kTunGateway);
        platform_->disableKillSwitch();
    }
    killProcesses(r);
    platform_->flushDNSCache();
}

void Manager::fullCleanup() {
    Resources r;
    {
        std::lock_guard lock(mu);
        r = takeResources();
    }
    release(r);
}

void Manager::killProcesses(const Resources& r) {
    for (const auto& p : {r.tun, r.xray}) {
        if (!p) continue;
        p->terminate();
        p->wait();
    }
}

Error Manager::Disconnect() {
    uint64_t gen = 0;
    {
        std::lock_guard lock(mu);
        if (state == kStateDisconnected) return {};
        state = kStateDisconnecting;
        gen = ++generation;
        ++busy;
        // The user's disconnect ends an automatic reconnect and the held block with it.
        stopReconnectLocked();
        reconnectTriesLeft = 0;
        reconnectLink.clear();
        blocked = false;
    }
    idle.notify_all();
    // Both programs end here: the adapter does not survive the connection.
    fullCleanup();
    {
        std::lock_guard lock(mu);
        // A Connect accepted meanwhile owns the state now.
        if (generation == gen) {
            state = kStateDisconnected;
            serverName.clear();
            serverIP.clear();
            savedGateway.clear();
            savedGWIfIdx = 0;
            tunIfIndex = 0;
        }
    }
    leaveBusy();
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
    Resources r;
    bool hold = false, reconnect = false;
    std::stop_token reconnectToken;
    {
        std::lock_guard lock(mu);
        // After a Disconnect or a newer Connect the clean-up is someone else's.
        if (generation != gen) return false;
        hold = blocked;
        if (state == kStateConnected) {
            // With the kill switch on, its rules stay: the moment the tunnel is gone is the
            // moment they exist for.
            hold = blocked = killSwitch;
            reconnect = autoReconnect && !reconnectLink.empty() && !opts_.reconnectDelays.empty();
            lastError = std::move(message);
            if (reconnect) {
                state = kStateReconnecting;
                reconnectTriesLeft = static_cast<int>(opts_.reconnectDelays.size());
                reconnectAt = clock_.now() + opts_.reconnectDelays.front();
                stopReconnect.emplace();
                reconnectToken = stopReconnect->get_token();
            } else {
                state = kStateError;
            }
        }
        ++busy;
        r = takeResources();
    }
    release(r, hold);
    leaveBusy();
    tellListener();
    if (reconnect) tasks_.spawn([this, gen, reconnectToken] { reconnectLoop(gen, reconnectToken); });
    return true;
}

void Manager::pollTrafficStats(std::stop_token stop) {
    const auto period = opts_.statsPeriod;
    auto next = clock_.now() + period;
    while (clock_.sleepUntil(next, stop)) {
        if (auto stats = platform_->getAdapterStats(kTunName)) {
            std::lock_guard lock(mu);
            if (!stop.stop_requested()) {
                bytesDown = stats->bytesReceived;
                bytesUp = stats->bytesSent;
            }
        }
        const auto now = clock_.now();
        do next += period;
        while (next <= now);
    }
}

VPNStatus Manager::Status() {
    std::lock_guard lock(mu);
    VPNStatus s;
    s.State = state;
    s.ServerName = serverName;
    s.ServerIP = serverIP;
    if (state == kStateConnected)
        s.Duration = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - connectTime).count();
    s.BytesUp = bytesUp;
    s.BytesDown = bytesDown;
    s.Error = lastError;
    if (state == kStateReconnecting) s.ReconnectTriesLeft = reconnectTriesLeft;
    s.Blocked = blocked;
    return s;
}

void Manager::SetKillSwitch(bool on) {
    // Choices take effect one after the other, in the order they were made: an enable that
    // finished after a later disable would leave the filters up against the last choice.
    std::lock_guard choiceOrder(killSwitchOrder);
    std::string ip, xray, tun;
    bool enable = false;
    uint64_t gen = 0;
    {
        std::lock_guard lock(mu);
        killSwitch = on;
        if (!on) blocked = false;  // the disable below takes a held block away
        enable = on && state == kStateConnected;
        ip = serverIP;
        xray = xrayPath;
        tun = tunExePath;
        gen = generation;
        // While the switch goes on, a new connect waits before it touches the system.
        if (enable) ++busy;
    }
    if (!on) {
        platform_->disableKillSwitch();
        return;
    }
    if (!enable) return;
    (void)platform_->enableKillSwitch(ip, xray, tun);
    bool stillConnected = false;
    {
        std::lock_guard lock(mu);
        // A drop meanwhile holds the block: the rules stay for it.
        stillConnected = (generation == gen && state == kStateConnected) || blocked;
    }
    // A disconnect that cleaned up meanwhile must not find the switch on afterwards.
    if (!stillConnected) platform_->disableKillSwitch();
    leaveBusy();
}

Result<GatewayInfo> Manager::getCachedGatewayInfo() {
    std::optional<GatewayInfo> cached;
    Clock::Duration age{};
    {
        std::lock_guard lock(mu);
        cached = cachedGateway;
        age = clock_.now() - cachedGatewayTime;
    }
    if (cached && age < kGatewayCacheLifetime && isGatewayStillValid(*cached)) return *cached;
    auto gw = platform_->getGatewayInfoNative();
    if (!gw) return gw;
    std::lock_guard lock(mu);
    cachedGateway = *gw;
    cachedGatewayTime = clock_.now();
    return gw;
}

bool Manager::isGatewayStillValid(const GatewayInfo& gw) { return platform_->isInterfaceUp(gw.IfIndex); }

void Manager::invalidateGatewayCache() {
    std::lock_guard lock(mu);
    cachedGateway.reset();
}

}  // namespace nuo::vpn
