#include "fake_platform.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "vpn/linux/listeners.h"

namespace nuo::vpn::testing {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// Logs "terminate <name>" and, for tun2socks, takes its adapter away as the real one would.
class FakePlatform::Recorded final : public Process {
public:
    Recorded(FakePlatform& owner, std::string name, std::shared_ptr<ChildProcess> child)
        : owner_(owner), name_(std::move(name)), child_(std::move(child)) {}
    void terminate() override {
        owner_.log("terminate " + name_);
        child_->terminate();
    }
    uint32_t processId() const override { return child_->processId(); }
    void wait() override {
        child_->wait();
        if (name_ != "tun2socks") return;
        // The adapter goes with its own tun2socks, never with a newer one's.
        std::lock_guard lock(owner_.mu_);
        const fs::path marker = owner_.ifDir_ / kTunName;
        pid_t owner = 0;
        std::ifstream(marker) >> owner;
        std::error_code ec;
        if (owner == child_->pid()) fs::remove(marker, ec);
    }

private:
    FakePlatform& owner_;
    std::string name_;
    std::shared_ptr<ChildProcess> child_;
};

class FakePlatform::Watch final : public RouteWatch {
public:
    explicit Watch(FakePlatform& owner) : owner_(owner) {}
    ~Watch() override {
        owner_.log("stopRouteWatch");
        std::lock_guard lock(owner_.mu_);
        owner_.watchCallback_ = nullptr;
    }

private:
    FakePlatform& owner_;
};

void FakePlatform::setPhysicalGateway(Result<GatewayInfo> gw) {
    std::lock_guard lock(mu_);
    physicalGateway = std::move(gw);
}

void FakePlatform::setAddRouteError(Error e) {
    std::lock_guard lock(mu_);
    addRouteError_ = std::move(e);
}

void FakePlatform::setOnAddRoute(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onAddRoute_ = std::move(hook);
}

void FakePlatform::routesChanged() {
    std::function<void()> cb;
    {
        std::lock_guard lock(mu_);
        cb = watchCallback_;
    }
    if (cb) std::thread(cb).join();
}

bool FakePlatform::watching() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(watchCallback_);
}

Result<std::unique_ptr<RouteWatch>> FakePlatform::watchRouteChanges(std::function<void()> changed) {
    log("watchRouteChanges");
    std::lock_guard lock(mu_);
    watchCallback_ = std::move(changed);
    return std::unique_ptr<RouteWatch>(std::make_unique<Watch>(*this));
}

Result<GatewayInfo> FakePlatform::getPhysicalGateway(uint32_t tunIfIndex) {
    log("getPhysicalGateway skipping " + std::to_string(tunIfIndex));
    std::lock_guard lock(mu_);
    return physicalGateway;
}

Error FakePlatform::nativeAddRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                   uint32_t ifIndex, uint32_t metric) {
    log("nativeAddRoute " + std::string(destination) + "/" + std::to_string(prefixLength) + " via " +
        std::string(nextHop) + " if " + std::to_string(ifIndex) + " metric " + std::to_string(metric));
    std::function<void()> hook;
    Error answer;
    {
        std::lock_guard lock(mu_);
        hook = onAddRoute_;
        answer = addRouteError_;
    }
    if (hook) hook();
    return answer;
}

FakePlatform::FakePlatform(fs::path ifDir) : ifDir_(std::move(ifDir)) {}

void FakePlatform::setXrayMode(std::string mode) {
    std::lock_guard lock(mu_);
    xrayMode_ = std::move(mode);
}

void FakePlatform::setTunMode(std::string mode) {
    std::lock_guard lock(mu_);
    tunMode_ = std::move(mode);
}

void FakePlatform::log(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
}

std::vector<std::string> FakePlatform::events() {
    std::lock_guard lock(mu_);
    return events_;
}

int FakePlatform::count(const std::string& event) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::ranges::count(events_, event));
}

std::vector<ProcessStart> FakePlatform::starts() {
    std::lock_guard lock(mu_);
    return starts_;
}

std::vector<std::chrono::steady_clock::time_point> FakePlatform::startTimes() {
    std::lock_guard lock(mu_);
    return startTimes_;
}

bool FakePlatform::routesUp() {
    std::lock_guard lock(mu_);
    return routes_;
}
bool FakePlatform::killSwitchOn() {
    std::lock_guard lock(mu_);
    return policy_.blocksAllIPv4();
}
bool FakePlatform::permitsPresent() {
    std::lock_guard lock(mu_);
    return !policy_.empty();
}
NetworkPolicy FakePlatform::policy() {
    std::lock_guard lock(mu_);
    return policy_;
}

int FakePlatform::liveProcesses() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& w : children_)
        if (auto p = w.lock(); p && !std::static_pointer_cast<ChildProcess>(p)->exited()) ++n;
    return n;
}

void FakePlatform::endChildren(const std::function<bool(const ProcessStart&)>& which) {
    std::vector<std::shared_ptr<Process>> victims;
    {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < children_.size(); ++i)
            if (which(childStarts_[i]))
                if (auto p = children_[i].lock()) victims.push_back(p);
    }
    for (auto& p : victims) p->terminate();
}

void FakePlatform::crash(std::string_view fileName) {
    endChildren([&](const ProcessStart& s) { return fs::path(s.path).filename() == fileName; });
}

bool FakePlatform::isAdmin() {
    log("isAdmin");
    return admin;
}

void FakePlatform::cleanupStaleStateKeepingKillSwitch(const fs::path& toolDir, std::string_view tunGateway) {
    log("cleanupStaleStateKeepingKillSwitch");
    Platform::cleanupStaleStateKeepingKillSwitch(toolDir, tunGateway);
}

Error FakePlatform::killStrayProgram(const fs::path& executable) {
    log("killStrayProgram " + executable.string());
    endChildren([&](const ProcessStart& s) { return fs::path(s.path) == executable; });
    return {};
}

Result<PortListener> FakePlatform::portListener(uint16_t port, const Process& owner) {
    if (portListenerError) return fail(portListenerError);
    return linuxsys::portListener(port, static_cast<pid_t>(owner.processId()));
}

Error FakePlatform::nativeDeleteRoute(std::string_view destination, uint8_t prefixLength, std::string_view nextHop,
                                      uint32_t ifIndex) {
    log("nativeDeleteRoute " + std::string(destination) + "/" + std::to_string(prefixLength) + " via " +
        std::string(nextHop) + " if " + std::to_string(ifIndex));
    return {};
}

Result<GatewayInfo> FakePlatform::getGatewayInfoNative() {
    log("getGatewayInfoNative");
    return gatewayResult;
}

bool FakePlatform::isInterfaceUp(uint32_t) { return interfaceUp; }

bool FakePlatform::interfaceExists(std::string_view name) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ifDir_, ec))
        if (lower(entry.path().filename().string()) == lower(name)) return true;
    return false;
}

Result<uint32_t> FakePlatform::getInterfaceIndex(std::string_view name) {
    std::error_code ec;
    if (fs::exists(ifDir_ / name, ec)) return 42u;
    return fail("interface " + std::string(name) + " not found");
}

Result<uint32_t> FakePlatform::configureTUNBatch(std::string_view name, std::string_view address,
                                                 std::string_view prefixLength, std::string_view gateway,
                                                 const std::vector<std::string>& dnsServers) {
    std::string dns;
    for (const auto& d : dnsServers) dns += " " + d;
    log("configureTUNBatch " + std::string(name) + " " + std::string(address) + "/" + std::string(prefixLength) +
        " gw " + std::string(gateway) + " dns" + dns);
    if (onConfigure) onConfigure();
    if (configureError) return fail(configureError);
    return getInterfaceIndex(name);
}

Error FakePlatform::setupRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                     uint32_t tunIfIndex, std::string_view tunGateway) {
    log("setupRoutesBatch " + std::string(serverIP) + " " + std::string(gateway) + " " +
        std::to_string(gatewayIfIndex) + " " + std::to_string(tunIfIndex) + " " + std::string(tunGateway));
    std::lock_guard lock(mu_);
    routes_ = true;  // routes added before a failure stay
    return routesError;
}

void FakePlatform::removeRoutesBatch(std::string_view serverIP, std::string_view gateway, uint32_t gatewayIfIndex,
                                     uint32_t tunIfIndex, std::string_view tunGateway) {
    log("removeRoutesBatch " + std::string(serverIP) + " " + std::string(gateway) + " " +
        std::to_string(gatewayIfIndex) + " " + std::to_string(tunIfIndex) + " " + std::string(tunGateway));
    std::lock_guard lock(mu_);
    routes_ = false;
}

void FakePlatform::restoreDNS() { log("restoreDNS"); }

Result<AdapterStats> FakePlatform::getAdapterStats(std::string_view name) {
    log("getAdapterStats " + std::string(name));
    if (statsFail) return fail("no counters");
    return AdapterStats{statsReceived, statsSent};
}

void FakePlatform::flushDNSCache() { log("flushDNSCache"); }

Error FakePlatform::FakeFirewall::apply(const NetworkPolicy& policy) {
    std::string what = "empty";
    if (policy.blocksAllIPv4()) {
        what = "block";
        if (const std::string server = policy.permittedServer(); !server.empty()) what += " " + server;
    } else if (!policy.empty()) {
        what = "permits";
    }
    p_.log("firewall " + what);
    if (policy.blocksAllIPv4()) {
        if (p_.onEnableKillSwitch) p_.onEnableKillSwitch();
        if (p_.killSwitchError) return p_.killSwitchError;
    }
    std::lock_guard lock(p_.mu_);
    p_.policy_ = policy;
    return {};
}

void FakePlatform::FakeFirewall::reset() {
    p_.log("firewall reset");
    std::lock_guard lock(p_.mu_);
    p_.policy_ = {};
}

Result<std::unique_ptr<Process>> FakePlatform::startProcess(const ProcessStart& request) {
    const std::string name = fs::path(request.path).filename().string();
    log("start " + name);
    std::string xrayMode, tunMode;
    {
        std::lock_guard lock(mu_);
        starts_.push_back(request);
        startTimes_.push_back(std::chrono::steady_clock::now());
        xrayMode = xrayMode_;
        tunMode = tunMode_;
    }
    if (name == "xray" && startXrayError) return fail(startXrayError);
    if (name == "xray" && beforeXray) beforeXray();
    if (name == "tun2socks" && startTunError) return fail(startTunError);
    std::vector<std::pair<std::string, std::string>> extra{{"NUO_STANDIN_IFDIR", ifDir_.string()},
                                                           {"NUO_STANDIN_XRAY", xrayMode},
                                                           {"NUO_STANDIN_TUN", tunMode}};
    if (!readyFile.empty()) extra.emplace_back("NUO_STANDIN_READY", readyFile);
    if (xrayAnswers >= 0) extra.emplace_back("NUO_STANDIN_ANSWERS", std::to_string(xrayAnswers.load()));
    auto child = ChildProcess::start(request, extra);
    if (!child) return fail(child.error());
    std::shared_ptr<ChildProcess> shared = std::move(*child);
    {
        std::lock_guard lock(mu_);
        children_.push_back(shared);
        childStarts_.push_back(request);
    }
    return std::unique_ptr<Process>(std::make_unique<Recorded>(*this, name, shared));
}

}  // namespace nuo::vpn::testing
