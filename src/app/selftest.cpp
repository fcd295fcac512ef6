#include "app/selftest.h"

#include <thread>

#include "app/netcheck.h"
#include "app/selftest_checks.h"
#include "common/format.h"
#include "platform/dns.h"
#include "vpn/netaddr.h"

namespace nuo::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

// The connect's steps as the Manager names them, and as the report does.
constexpr std::pair<std::string_view, std::string_view> kConnectSteps[] = {
    {"port", "connect.port"},           {"xray", "connect.xray"},     {"adapter", "connect.adapter"},
    {"configure", "connect.configure"}, {"routes", "connect.routes"}, {"kill switch", "connect.killswitch"},
};

// "scheme://host[:port]/..." split; IPv6 hosts in brackets.
std::pair<std::string, uint16_t> hostAndPort(std::string_view url) {
    uint16_t port = url.starts_with("https:") ? 443 : 80;
    const std::size_t start = url.find("://");
    std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
    rest = rest.substr(0, rest.find('/'));
    std::string_view host = rest;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        host = rest.substr(1, close == std::string_view::npos ? rest.size() : close - 1);
        rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
        if (rest.starts_with(':'))
            port = static_cast<uint16_t>(std::atoi(std::string(rest.substr(1)).c_str()));
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = static_cast<uint16_t>(std::atoi(std::string(rest.substr(colon + 1)).c_str()));
    }
    return {std::string(host), port};
}

}  // namespace

void ConnectStepLog::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

void ConnectStepLog::done(std::string_view step, const Error& err) {
    std::lock_guard lock(mu_);
    entries_.push_back({std::string(step), Clock::now(), err});
}

std::vector<ConnectStepLog::Entry> ConnectStepLog::entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

Selftest::Selftest(vpn::Manager& manager, vpn::Platform& platform, SelftestSystem& system,
                   std::shared_ptr<ConnectStepLog> steps, SelftestSetup setup)
    : manager_(manager),
      platform_(platform),
      system_(system),
      steps_(std::move(steps)),
      setup_(std::move(setup)) {
    setup_.leakTest.echoServices = setup_.echoServices;
}

Selftest::Outcome Selftest::failedWith(std::string detail, const Error& err) {
    Outcome o{false, std::move(detail), "", ""};
    if (err) {
        if (!o.detail.empty()) o.detail += ": ";
        o.detail += err.text();
        if (auto code = hexCodeIn(err.text())) {
            o.code = "0x" + hexLower(*code);
            o.codeText = system_.errorText(*code);
        }
    }
    return o;
}

Selftest::Outcome Selftest::failedProbe(std::string detail, const ProbeOutcome& p) {
    return {false, std::move(detail), p.code != 0 ? std::to_string(p.code) : "", p.text};
}

bool Selftest::step(std::string name, const std::function<Outcome()>& fn, bool fatal) {
    if (!goingOn()) {
        skip(std::move(name));
        return false;
    }
    const auto start = Clock::now();
    Outcome o = fn();
    // The stop took the tunnel away under the step: its failure is the user's doing.
    if (!o.ok && stopped_.load()) {
        skip(std::move(name), "stopped");
        return false;
    }
    report_.steps.push_back({std::move(name), o.ok ? StepOutcome::ok : StepOutcome::failed, since(start),
                             std::move(o.detail), std::move(o.code), std::move(o.codeText)});
    if (!o.ok && fatal) abandoned_ = true;
    return o.ok;
}

void Selftest::skip(std::string name, std::string why) {
    report_.steps.push_back({std::move(name), StepOutcome::skipped, milliseconds(0), std::move(why), "", ""});
}

bool Selftest::waitFor(const std::function<bool()>& cond, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() >= deadline || stopped_.load()) return cond();
        std::this_thread::sleep_for(milliseconds(25));
    }
    return true;
}

std::string Selftest::echoHost() const {
    if (setup_.echoServices.empty()) return {};
    std::string host = hostAndPort(setup_.echoServices.front()).first;
    if (vpn::validateIP(host).ok()) return host;
    auto found = platform::newSystemDnsResolver()->lookupHost(host);
    if (found) {
        for (const auto& a : *found)
            if (a.find(':') == std::string::npos) return a;
    }
    return {};
}

uint16_t Selftest::echoPort() const {
    return setup_.echoServices.empty() ? 80 : hostAndPort(setup_.echoServices.front()).second;
}

SelftestReport Selftest::run() {
    report_ = {};
    report_.version = setup_.version;
    report_.os = setup_.os;
    report_.at = std::chrono::system_clock::now();
    startPhase();
    connectPhase();
    checkPhase();
    trafficPhase();
    dropPhase();
    disconnectPhase();
    report_.stopped = stopped_.load();
    {
        std::lock_guard lock(doneMu_);
        done_ = true;
    }
    doneCv_.notify_all();
    return report_;
}

void Selftest::stop() {
    {
        std::lock_guard lock(stopMu_);
        ++stopTakeDowns_;
    }
    stopped_ = true;  // after the count: whoever sees it waits for this take-down
    // A connect under way gives up at its next step and undoes what it made.
    (void)manager_.Disconnect();
    {
        std::lock_guard lock(stopMu_);
        --stopTakeDowns_;
    }
    stopCv_.notify_all();
}

bool Selftest::waitUntilDone(milliseconds timeout) {
    std::unique_lock lock(doneMu_);
    return doneCv_.wait_for(lock, timeout, [&] { return done_; });
}

// ---- start ---------------------------------------------------------------------------------

void Selftest::startPhase() {
    step(
        "start.rights",
        [&] {
            return platform_.isAdmin() ? passed("administrator rights")
                                       : failedWith("no administrator rights (run elevated, or as root)", {});
        },
        true);
    step(
        "start.alone",
        [&] {
            const Error busy = system_.tunnelFree();
            return busy ? failedWith("", busy) : passed("no other tunnel of ours");
        },
        true);
    step(
        "start.programs",
        [&] {
            std::string detail;
            for (const std::string& name : {platform_.xrayFileName(), platform_.tun2socksFileName()}) {
                const auto path = manager_.toolDir() / name;
                std::error_code ec;
                if (!std::filesystem::is_regular_file(path, ec))
                    return failedWith(path.string() + " missing", {});
                const auto size = std::filesystem::file_size(path, ec);
                auto version = system_.programVersion(path);
                detail += (detail.empty() ? "" : "; ") + name + ": " +
                          (version ? *version : std::to_string(size) + " bytes, " + version.error().text());
            }
            return passed(detail);
        },
        true);
    step("start.runtime", [&] {
        auto runtime = system_.webRuntime();
        return runtime ? passed(*runtime) : failedWith("", runtime.error());
    });
    step(
        "start.gateway",
        [&] {
            auto gw = platform_.getGatewayInfoNative();
            if (!gw) return failedWith("no physical gateway", gw.error());
            gateway_ = *gw;
            return passed(gw->IP + " on interface " + std::to_string(gw->IfIndex));
        },
        true);
    step(
        "start.firewall",
        [&] {
            // Reads our rules through the firewall's engine: the first thing that needs it.
            auto rules = platform_.describeKillSwitch();
            return rules ? passed("the firewall answers")
                         : failedWith("the firewall engine refused", rules.error());
        },
        true);
}

// ---- connect -------------------------------------------------------------------------------

void Selftest::connectPhase() {
    if (!goingOn()) {
        skip("connect.port");
        for (std::size_t i = 1; i < std::size(kConnectSteps); ++i) skip(std::string(kConnectSteps[i].second));
        skip("connect.check");
        return;
    }
    connectTried_ = true;
    manager_.SetKillSwitch(true);
    manager_.SetAutoReconnect(true);
    steps_->clear();
    const auto start = Clock::now();
    const Error err = manager_.Connect(setup_.link, "Self-test");
    const auto end = Clock::now();
    const auto marks = steps_->entries();
    const vpn::VPNStatus status = manager_.Status();

    auto previous = start;
    bool failedOne = false;
    for (const auto& [managerName, reportName] : kConnectSteps) {
        auto mark = std::ranges::find_if(marks, [&](const auto& e) { return e.step == managerName; });
        if (failedOne) {
            skip(std::string(reportName));
        } else if (mark == marks.end()) {
            // The first step that was not done is the one that failed, unless the user stopped it.
            failedOne = true;
            if (stopped_.load()) {
                skip(std::string(reportName), "stopped");
                continue;
            }
            Outcome o = failedWith(status.Error, err);
            report_.steps.push_back({std::string(reportName), StepOutcome::failed,
                                     std::chrono::duration_cast<milliseconds>(end - previous), o.detail,
                                     o.code, o.codeText});
        } else {
            const auto took = std::chrono::duration_cast<milliseconds>(mark->at - previous);
            previous = mark->at;
            Outcome o = mark->err ? failedWith("the firewall refused the block", mark->err) : passed("");
            if (mark->err) failedOne = true;
            report_.steps.push_back({std::string(reportName), o.ok ? StepOutcome::ok : StepOutcome::failed,
                                     took, o.detail, o.code, o.codeText});
        }
    }
    if (!failedOne && err && stopped_.load()) {
        skip("connect.check", "stopped");
        failedOne = true;
    } else if (!failedOne && err) {
        Outcome o = failedWith(status.Error, err);
        report_.steps.push_back({"connect.check", StepOutcome::failed,
                                 std::chrono::duration_cast<milliseconds>(end - previous), o.detail, o.code,
                                 o.codeText});
        failedOne = true;
    } else if (!failedOne) {
        report_.steps.push_back(
            {"connect.check", StepOutcome::ok, std::chrono::duration_cast<milliseconds>(end - previous),
             "connected to " + status.ServerIP + "; the server answered through the tunnel", "", ""});
    } else {
        skip("connect.check");
    }
    if (failedOne || err || stopped_.load()) {
        abandoned_ = true;
        return;
    }
    serverIP_ = status.ServerIP;
    if (setup_.afterConnect) setup_.afterConnect();
}

// ---- check ---------------------------------------------------------------------------------

void Selftest::checkPhase() {
    step("check.adapter", [&] {
        auto view = system_.adapter(vpn::kTunName);
        if (!view) return failedWith("", view.error());
        const auto diffs =
            adapterDifferences(view->addresses, view->mtu, view->dns, system_.expectedMtu().value_or(0));
        const std::string found = joinSome(view->addresses) + ", MTU " + std::to_string(view->mtu) +
                                  ", resolvers " + joinSome(view->dns);
        return diffs.empty() ? passed(found) : failedWith(joinSome(diffs, 10), {});
    });
    step("check.routes", [&] {
        auto table = platform_.describeRoutes();
        if (!table) return failedWith("", table.error());
        const auto missing = missingRoutes(*table, tunnelRoutes(serverIP_, gateway_.IP));
        return missing.empty() ? passed("the six routes of the tunnel as asked")
                               : failedWith(joinSome(missing, 10), {});
    });
    step("check.killswitch", [&] {
        const vpn::NetworkPolicy asked = manager_.firewallPolicy();
        if (!asked.blocksAllIPv4()) return failedWith("the tunnel asks for no block", {});
        auto diffs = system_.killSwitchDifferences(platform_, asked);
        if (!diffs) return failedWith("", diffs.error());
        return diffs->empty() ? passed(std::to_string(asked.rules.size()) + " rules as asked")
                              : failedWith(joinSome(*diffs, 10), {});
    });
}

// ---- traffic -------------------------------------------------------------------------------

void Selftest::trafficPhase() {
    step("traffic.exit", [&] {
        std::vector<std::string> answers, silent;
        for (const auto& service : setup_.echoServices) {
            const std::string a = checkIP(std::span<const std::string>(&service, 1));
            if (a.empty())
                silent.push_back(service);
            else
                answers.push_back(a);
        }
        if (setup_.echoServices.empty()) return failedWith("no echo service", {});
        if (!silent.empty()) return failedWith("no answer from " + joinSome(silent), {});
        if (std::ranges::adjacent_find(answers, std::ranges::not_equal_to{}) != answers.end())
            return failedWith("the services disagree: " + joinSome(answers), {});
        exitAddress_ = answers.front();
        return passed(exitAddress_ + " from " + std::to_string(answers.size()) + " services");
    });
    step("traffic.leaktest", [&] {
        const LeakReport r = runLeakTest(setup_.leakTest, manager_.Status(), true);
        const std::string detail = "verdict " + r.Verdict + ", IPv6 " + r.IPv6 + ", exit " +
                                   joinSome(r.ExitAddresses) + ", resolvers seen " +
                                   joinSome(r.ResolversSeen);
        return r.Verdict == kVerdictClean ? passed(detail) : failedWith(detail, {});
    });
    step("traffic.physical", [&] {
        const std::string host = echoHost();
        if (host.empty()) return failedWith("no address for the echo service", {});
        const auto p = system_.tcpConnect(host, echoPort(), gateway_.IfIndex, setup_.probeTimeout);
        const std::string what = "TCP to " + host + ":" + std::to_string(echoPort()) + " on interface " +
                                 std::to_string(gateway_.IfIndex);
        return p.gotThrough() ? failedWith(what + " got through", {}) : passed(what + " refused: " + p.text);
    });
    step("traffic.dns", [&] {
        auto dns = platform::newUdpDnsResolver(gateway_.IP, 53, {setup_.probeTimeout, setup_.probeTimeout});
        auto answer = dns->lookupHost(setup_.dnsTestHost);
        const std::string what = "DNS to " + gateway_.IP + " for " + setup_.dnsTestHost;
        return answer ? failedWith(what + " answered", {}) : passed(what + " unanswered");
    });
    step("traffic.ipv6", [&] {
        const auto p =
            system_.tcpConnect(setup_.leakTest.ipv6Host, setup_.leakTest.ipv6Port, 0, setup_.probeTimeout);
        const std::string what =
            "TCP to [" + setup_.leakTest.ipv6Host + "]:" + std::to_string(setup_.leakTest.ipv6Port);
        return p.gotThrough() ? failedWith(what + " got through", {}) : passed(what + " refused: " + p.text);
    });
}

std::string Selftest::blockLeaks() {
    std::vector<std::string> through;
    const std::string host = echoHost();
    if (!host.empty()) {
        if (system_.tcpConnect(host, echoPort(), 0, setup_.probeTimeout).gotThrough())
            through.push_back("TCP to " + host + " by the routes");
        if (system_.tcpConnect(host, echoPort(), gateway_.IfIndex, setup_.probeTimeout).gotThrough())
            through.push_back("TCP to " + host + " on the physical interface");
    }
    auto dns = platform::newUdpDnsResolver(gateway_.IP, 53, {setup_.probeTimeout, setup_.probeTimeout});
    if (dns->lookupHost(setup_.dnsTestHost)) through.push_back("DNS to " + gateway_.IP);
    if (system_.tcpConnect(setup_.leakTest.ipv6Host, setup_.leakTest.ipv6Port, 0, setup_.probeTimeout)
            .gotThrough())
        through.push_back("IPv6 TCP");
    return joinSome(through);
}

// ---- drop ----------------------------------------------------------------------------------

void Selftest::dropPhase() {
    Clock::time_point endedAt{};
    step(
        "drop.xray",
        [&] {
            endedAt = Clock::now();
            if (Error e = platform_.killStrayProgram(manager_.toolDir() / platform_.xrayFileName()))
                return failedWith("Xray could not be ended", e);
            const bool noticed =
                waitFor([&] { return manager_.Status().State != vpn::kStateConnected; }, setup_.blockWithin);
            return noticed ? passed("Xray ended; the tunnel is " + manager_.Status().State)
                           : failedWith("Xray ended, the tunnel still says connected", {});
        },
        true);
    step("drop.block", [&] {
        const auto left = setup_.blockWithin - since(endedAt);
        const bool held = waitFor([&] { return manager_.Status().Blocked; }, std::max(left, milliseconds(0)));
        if (!held)
            return failedWith("no block within " + std::to_string(setup_.blockWithin.count()) + " ms", {});
        const std::string leaks = blockLeaks();
        return leaks.empty() ? passed("blocked; nothing got through")
                             : failedWith("got through: " + leaks, {});
    });
    step("drop.reconnect", [&] {
        const bool up =
            waitFor([&] { return manager_.Status().State == vpn::kStateConnected; }, setup_.reconnectWithin);
        if (!up) return failedWith("no reconnect", Error(manager_.Status().Error));
        const std::string a = checkIP(setup_.echoServices);
        if (a.empty()) return failedWith("reconnected, but no traffic", {});
        if (a != exitAddress_) return failedWith("reconnected with another exit address " + a, {});
        return passed("reconnected; exit address " + a + " again");
    });
}

// ---- disconnect ----------------------------------------------------------------------------

void Selftest::disconnectPhase() {
    const std::vector<std::string> names = {"disconnect.disconnect", "disconnect.routes",
                                            "disconnect.rules",      "disconnect.adapter",
                                            "disconnect.processes",  "disconnect.direct"};
    if (!connectTried_) {
        for (const auto& n : names) skip(n);
        return;
    }
    // These run also after a failure or a stop: they take down and check what was made. A
    // Disconnect of the stop's that is still taking the tunnel down finishes first: a second one
    // meanwhile returns at once.
    {
        std::unique_lock lock(stopMu_);
        stopCv_.wait(lock, [&] { return stopTakeDowns_ == 0; });
    }
    abandoned_ = false;
    const bool wasStopped = stopped_.exchange(false);
    auto always = [&](std::string name, const std::function<Outcome()>& fn) {
        const auto start = Clock::now();
        Outcome o = fn();
        report_.steps.push_back({std::move(name), o.ok ? StepOutcome::ok : StepOutcome::failed, since(start),
                                 std::move(o.detail), std::move(o.code), std::move(o.codeText)});
    };
    always("disconnect.disconnect", [&] {
        const Error e = manager_.Disconnect();
        const auto s = manager_.Status();
        if (e) return failedWith("", e);
        return s.State == vpn::kStateDisconnected ? passed("disconnected")
                                                  : failedWith("the tunnel is " + s.State, {});
    });
    always("disconnect.routes", [&] {
        auto table = platform_.describeRoutes();
        if (!table) return failedWith("", table.error());
        const auto left = leftoverRoutes(*table, tunnelRoutes(serverIP_, gateway_.IP));
        return left.empty() ? passed("none of the tunnel's routes left") : failedWith(joinSome(left, 10), {});
    });
    always("disconnect.rules", [&] {
        auto diffs = system_.killSwitchDifferences(platform_, vpn::NetworkPolicy{});
        if (!diffs) return failedWith("", diffs.error());
        return diffs->empty() ? passed("no rule of ours left") : failedWith(joinSome(*diffs, 10), {});
    });
    always("disconnect.adapter", [&] {
        const bool gone =
            waitFor([&] { return !platform_.interfaceExists(vpn::kTunName); }, setup_.goneWithin);
        return gone ? passed("the adapter is gone") : failedWith("the adapter is still there", {});
    });
    always("disconnect.processes", [&] {
        const auto xray = manager_.toolDir() / platform_.xrayFileName();
        const auto tun = manager_.toolDir() / platform_.tun2socksFileName();
        const bool gone = waitFor(
            [&] { return !system_.programRunning(xray) && !system_.programRunning(tun); }, setup_.goneWithin);
        return gone ? passed("Xray and tun2socks have ended") : failedWith("a tunnel program still runs", {});
    });
    if (wasStopped) {
        stopped_ = true;
        skip("disconnect.direct", "stopped");
        return;
    }
    always("disconnect.direct", [&] {
        const std::string a = checkIP(setup_.echoServices);
        return a.empty() ? failedWith("no echo service answers without the tunnel", {})
                         : passed("direct traffic flows; address " + a);
    });
}

}  // namespace nuo::app
