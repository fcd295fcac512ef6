/*
 * Runs the phases of the self-test in a fixed order and holds the start and connect phases. Start
 * steps go through step(), which records an outcome or, once the run is abandoned or stopped, a
 * skipped entry, so the phases are called one after another even after a failure. The connect is a
 * single call to the Manager, so its steps are rebuilt afterwards from the marks in
 * ConnectStepLog. stop() and waitUntilDone() may come from other threads and meet the run in an
 * atomic flag and in state guarded by mutexes.
 */
#include "app/selftest.h"

#include <cstdlib>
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


// The connect's steps as the Manager names them, and as the report does.
constexpr std::pair<std::string_view, std::string_view> kConnectSteps[] = {
    {"port", "connect.port"},           {"xray", "connect.xray"},     {"adapter", "connect.adapter"},
    {"configure", "connect.configure"}, {"routes", "connect.routes"}, {"kill switch", "connect.killswitch"},
};

// "scheme://host[:port]/..." split; IPv6 hosts in brackets.
std::pair<std::string, uint16_t> hostAndPort(std::string_view url) {
    // The scheme sets the default and an explicit port replaces it: an https URL without a port
    // gives 443, while "h:8080/x" gives h and 8080. Cutting at the first '/' keeps a colon in the
    // path from being taken for a port.
    uint16_t port = url.starts_with("https:") ? 443 : 80;
    const std::size_t start = url.find("://");
    std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
    rest = rest.substr(0, rest.find('/'));
    std::string_view host = rest;
    // Brackets come first because an IPv6 host has colons of its own, and the rfind below would
    // cut it. "[::1]:81" gives "::1" and 81.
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
    // The time is taken here, as the step is reported, and connectPhase() later turns the gaps
    // between marks into durations.
    entries_.push_back({std::string(step), Clock::now(), err});
}

std::vector<ConnectStepLog::Entry> ConnectStepLog::entries() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can walk it without the lock while further steps are logged.
    return entries_;
}

Selftest::Selftest(vpn::Manager& manager, vpn::Platform& platform, SelftestSystem& system,
                   std::shared_ptr<ConnectStepLog> steps, SelftestSetup setup)
    : manager_(manager),
      platform_(platform),
      system_(system),
      steps_(std::move(steps)),
      setup_(std::move(setup)) {
    // Goes through setup_ because the parameter was moved from above. Whatever echo services the
    // caller put in leakTest are overwritten.
    setup_.leakTest.echoServices = setup_.echoServices;
}

Selftest::Outcome Selftest::failedWith(std::string detail, const Error& err) {
    Outcome o{false, std::move(detail), "", ""};
    if (err) {
        if (!o.detail.empty()) o.detail += ": ";
        o.detail += err.text();
        // When the error text holds a hexadecimal code, it is also reported on its own, with the
        // system's wording for it. Otherwise code and codeText stay empty.
        if (auto code = hexCodeIn(err.text())) {
            o.code = "0x" + hexLower(*code);
            o.codeText = system_.errorText(*code);
        }
    }
    return o;
}

bool Selftest::step(std::string name, const std::function<Outcome()>& fn, bool fatal) {
    // False covers both a failed and a skipped step, so a caller that must tell them apart cannot
    // go by the return value.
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
    const bool ok = o.ok;
    record(std::move(name), std::move(o), start);
    // A failure that is not fatal is recorded and the run goes on. After a fatal one, goingOn() is
    // false and later calls of step() just skip.
    if (!ok && fatal) abandoned_ = true;
    return ok;
}

void Selftest::record(std::string name, Outcome o, Clock::time_point start) {
    report_.steps.push_back({std::move(name), o.ok ? StepOutcome::ok : StepOutcome::failed, elapsedSince(start),
                             std::move(o.detail), std::move(o.code), std::move(o.codeText)});
}

void Selftest::skip(std::string name, std::string why) {
    report_.steps.push_back({std::move(name), StepOutcome::skipped, milliseconds(0), std::move(why), "", ""});
}

bool Selftest::waitFor(const std::function<bool()>& cond, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!cond()) {
        // Asks once more at the deadline or on a stop, so a condition that came true since the
        // loop's test still counts.
        if (Clock::now() >= deadline || stopped_.load()) return cond();
        std::this_thread::sleep_for(milliseconds(25));
    }
    return true;
}

std::string Selftest::echoHost() {
    // Looked up once, while connected: during the hold no lookup gets out.
    if (!echoAddress_.empty() || setup_.echoServices.empty()) return echoAddress_;
    std::string host = hostAndPort(setup_.echoServices.front()).first;
    // A host that is already a numeric address is cached as it stands and needs no lookup.
    if (vpn::validateIP(host).ok()) return echoAddress_ = host;
    auto found = platform::newSystemDnsResolver()->lookupHost(host);
    if (found) {
        for (const auto& a : *found)
            if (a.find(':') == std::string::npos) return echoAddress_ = a;
    }
    // A failed lookup, or one with IPv6 addresses alone, is not cached, so the next call tries
    // again.
    return {};
}

uint16_t Selftest::echoPort() const {
    return setup_.echoServices.empty() ? 80 : hostAndPort(setup_.echoServices.front()).second;
}

SelftestReport Selftest::run() {
    // The report is cleared but abandoned_, stopped_ and done_ are not, so one object serves one
    // run.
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
    // Read after the last phase, so a stop during the disconnect is reported too.
    report_.stopped = stopped_.load();
    {
        // done_ changes under the mutex; otherwise a waiter that had just tested it could go to
        // sleep and miss the notification.
        std::lock_guard lock(doneMu_);
        done_ = true;
    }
    doneCv_.notify_all();
    return report_;
}

void Selftest::stop() {
    {
        std::lock_guard lock(stopMu_);
        // A count rather than a flag: with two overlapping stop() calls it stays above zero until
        // both Disconnects have returned.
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
    // The predicate makes this return true at once when the run ended before the call, and it
    // absorbs spurious wake-ups.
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
                // A program that is present but does not tell its version does not fail the step;
                // its size and the error go into the detail instead.
                auto version = system_.programVersion(path, platform_.tunnelUser());
                detail += (detail.empty() ? "" : "; ") + name + ": " +
                          (version ? *version : std::to_string(size) + " bytes, " + version.error().text());
            }
            return passed(detail);
        },
        true);
    // Not fatal, unlike the other start steps: without the web runtime the tunnel can still be
    // tested.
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
    // Set before the attempt, so a connect that fails halfway also counts as tried.
    connectTried_ = true;
    manager_.SetKillSwitch(true);
    manager_.SetAutoReconnect(true);
    // Old marks must go before Connect, or the search below could match a step of an earlier
    // attempt.
    steps_->clear();
    const auto start = Clock::now();
    const Error err = manager_.Connect(setup_.link, "Self-test");
    const auto end = Clock::now();
    const auto marks = steps_->entries();
    const vpn::VPNStatus status = manager_.Status();

    auto previous = start;
    bool failedOne = false;
    // Each step lasts from the mark before it to its own. With marks at 10 ms for port and 250 ms
    // for xray and none for adapter, port took 10 ms and xray 240 ms; adapter fails with the time
    // left until Connect returned, and the rest are skipped.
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
            // A mark can carry an error of its own; the step then fails although it was reached,
            // and the steps after it are skipped.
            if (mark->err) failedOne = true;
            report_.steps.push_back({std::string(reportName), o.ok ? StepOutcome::ok : StepOutcome::failed,
                                     took, o.detail, o.code, o.codeText});
        }
    }
    // Every step has its mark, yet Connect returned an error, so what went wrong came after them
    // and belongs to connect.check. After a stop it is recorded as skipped instead.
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
    // Abandoning here makes later calls of step() skip. A stop that arrives just after a
    // successful connect also ends up here, so afterConnect does not run.
    if (failedOne || err || stopped_.load()) {
        abandoned_ = true;
        return;
    }
    serverIP_ = status.ServerIP;
    if (setup_.afterConnect) setup_.afterConnect();
}

}  // namespace nuo::app
