// The self-test's later phases: what was made read back, the traffic, the drop, the disconnect.
#include <thread>

#include "app/netcheck.h"
#include "app/selftest.h"
#include "app/selftest_checks.h"
#include "platform/dns.h"

namespace nuo::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


}  // namespace

// ---- check ---------------------------------------------------------------------------------

void Selftest::checkPhase() {
    // Passes the adapter's settings through adapterDifferences. When the system picks the MTU
    // itself, expectedMtu() is empty and becomes 0, which switches the MTU comparison off.
    step("check.adapter", [&] {
        auto view = system_.adapter(vpn::kTunName);
        if (!view) return failedWith("", view.error());
        const auto diffs =
            adapterDifferences(view->addresses, view->mtu, view->dns, system_.expectedMtu().value_or(0));
        const std::string found = joinSome(view->addresses) + ", MTU " + std::to_string(view->mtu) +
                                  ", resolvers " + joinSome(view->dns);
        return diffs.empty() ? passed(found) : failedWith(joinSome(diffs, 10), {});
    });
    // Works the asked routes out again from serverIP_ and gateway_.IP instead of reading a stored
    // list, so both must still hold the values the connection was made with.
    step("check.routes", [&] {
        auto table = platform_.describeRoutes();
        if (!table) return failedWith("", table.error());
        const auto missing = missingRoutes(*table, tunnelRoutes(serverIP_, gateway_.IP));
        return missing.empty() ? passed("the six routes of the tunnel as asked")
                               : failedWith(joinSome(missing, 10), {});
    });
    step("check.killswitch", [&] {
        const vpn::NetworkPolicy asked = manager_.firewallPolicy();
        // Checked before the comparison, because a policy without a block could agree with the
        // system's rules and pass while protecting nothing.
        if (!asked.blocksAllIPv4()) return failedWith("the tunnel asks for no block", {});
        auto diffs = system_.killSwitchDifferences(platform_, asked);
        if (!diffs) return failedWith("", diffs.error());
        return diffs->empty() ? passed(std::to_string(asked.rules.size()) + " rules as asked")
                              : failedWith(joinSome(*diffs, 10), {});
    });
}

// ---- traffic -------------------------------------------------------------------------------

void Selftest::trafficPhase() {
    // Asks the services one at a time, through a span of one element, so that a silent service can
    // be named. The step needs an answer from all of them, and the same one.
    step("traffic.exit", [&] {
        std::vector<std::string> answers, silent;
        for (const auto& service : setup_.echoServices) {
            const std::string a = checkIP(std::span<const std::string>(&service, 1));
            if (a.empty())
                silent.push_back(service);
            else
                answers.push_back(a);
        }
        // An empty service list must fail here: it leaves both vectors empty, and answers.front()
        // below needs an element. Past the next test there is one answer for each service.
        if (setup_.echoServices.empty()) return failedWith("no echo service", {});
        if (!silent.empty()) return failedWith("no answer from " + joinSome(silent), {});
        // Looks for the first two neighbours that differ; when there are none, all the answers are
        // equal.
        if (std::ranges::adjacent_find(answers, std::ranges::not_equal_to{}) != answers.end())
            return failedWith("the services disagree: " + joinSome(answers), {});
        // Kept for drop.reconnect, which expects the same address after the tunnel comes back.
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
    // Here a failed connection is the good result. Binding to the physical interface goes past the
    // tunnel's routes, so the step tests the block and not the routing. Any error code passes, a
    // timeout as well as a refusal.
    step("traffic.physical", [&] {
        const std::string host = echoHost();
        if (host.empty()) return failedWith("no address for the echo service", {});
        const auto p = system_.tcpConnect(host, echoPort(), gateway_.IfIndex, setup_.probeTimeout);
        const std::string what = "TCP to " + host + ":" + std::to_string(echoPort()) + " on interface " +
                                 std::to_string(gateway_.IfIndex);
        return p.gotThrough() ? failedWith(what + " got through", {}) : passed(what + " refused: " + p.text);
    });
    // Sends the query straight to the physical gateway on port 53, past the resolvers set for the
    // tunnel. An answer means that name lookups can leave outside it; any error counts as
    // unanswered.
    step("traffic.dns", [&] {
        auto dns = platform::newUdpDnsResolver(gateway_.IP, 53, {setup_.probeTimeout, setup_.probeTimeout});
        auto answer = dns->lookupHost(setup_.dnsTestHost);
        const std::string what = "DNS to " + gateway_.IP + " for " + setup_.dnsTestHost;
        return answer ? failedWith(what + " answered", {}) : passed(what + " unanswered");
    });
    // Interface 0 leaves the way out to the routes. A machine with no IPv6 at all passes too, as
    // its connection fails.
    step("traffic.ipv6", [&] {
        const auto p =
            system_.tcpConnect(setup_.leakTest.ipv6Host, setup_.leakTest.ipv6Port, 0, setup_.probeTimeout);
        const std::string what =
            "TCP to [" + setup_.leakTest.ipv6Host + "]:" + std::to_string(setup_.leakTest.ipv6Port);
        return p.gotThrough() ? failedWith(what + " got through", {}) : passed(what + " refused: " + p.text);
    });
}

// Repeats the leak probes for the time the tunnel is down and names those that got through; an
// empty string means none did. The probes run one after another and each may use up its timeout,
// so the tunnel's state can change meanwhile and the caller has to check it afterwards. Without an
// echo address the two TCP probes to it are left out.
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
    // endedAt lives outside the steps because drop.xray sets it and drop.block measures from it:
    // both share one allowance, blockWithin, counted from the moment Xray is ended.
    Clock::time_point endedAt{};
    step(
        "drop.xray",
        [&] {
            // Taken before the kill, so the time the kill itself needs counts against the
            // allowance.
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
        // With an allowance of 5000 ms and 1200 ms gone, 3800 ms are left to wait. Once it is used
        // up the difference turns negative, and the max below makes it 0.
        const auto left = setup_.blockWithin - elapsedSince(endedAt);
        const bool held = waitFor([&] { return manager_.Status().Blocked; }, std::max(left, milliseconds(0)));
        if (!held)
            return failedWith("no block within " + std::to_string(setup_.blockWithin.count()) + " ms", {});
        const std::string leaks = blockLeaks();
        // A retry that came up meanwhile carries the probes through the tunnel: they prove nothing.
        if (manager_.Status().State != vpn::kStateReconnecting)
            return failedWith("the probes outlasted the hold (the tunnel is " + manager_.Status().State + ")",
                              {});
        return leaks.empty() ? passed("blocked; nothing got through")
                             : failedWith("got through: " + leaks, {});
    });
    // Waits for the manager to connect again by itself; nothing here starts a connection. The
    // connected state alone is not enough: an echo service must answer, and with the address
    // traffic.exit stored.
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
    // Used only to record the steps as skipped, so the names must stay the same as those given to
    // the calls below.
    const std::vector<std::string> names = {"disconnect.disconnect", "disconnect.routes",
                                            "disconnect.rules",      "disconnect.adapter",
                                            "disconnect.processes",  "disconnect.direct"};
    // Without a connection attempt there is nothing to take down, but the report still gets its
    // line for each step.
    if (!connectTried_) {
        for (const auto& n : names) skip(n);
        return;
    }
    // These run also after a failure or a stop: they take down and check what was made. A
    // Disconnect of the stop's that is still taking the tunnel down finishes first: a second one
    // meanwhile returns at once.
    {
        // Whoever lowers stopTakeDowns_ to 0 has to notify stopCv_, or this wait does not end.
        std::unique_lock lock(stopMu_);
        stopCv_.wait(lock, [&] { return stopTakeDowns_ == 0; });
    }
    abandoned_ = false;
    // Reads and clears the stop flag in one operation. The old value decides about the last step
    // and is put back there.
    const bool wasStopped = stopped_.exchange(false);
    // Calls fn directly and records the outcome whatever the earlier steps gave, so one failed
    // check does not keep the later ones from running.
    auto always = [&](std::string name, const std::function<Outcome()>& fn) {
        const auto start = Clock::now();
        record(std::move(name), fn(), start);
    };
    always("disconnect.disconnect", [&] {
        // Both results count: a Disconnect that returns no error still fails the step if the state
        // is not disconnected.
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
    // Compared with an empty policy, any rule of ours still in the system is a difference.
    always("disconnect.rules", [&] {
        auto diffs = system_.killSwitchDifferences(platform_, vpn::NetworkPolicy{});
        if (!diffs) return failedWith("", diffs.error());
        return diffs->empty() ? passed("no rule of ours left") : failedWith(joinSome(*diffs, 10), {});
    });
    // Allows up to goneWithin for the adapter to disappear, as its removal may lag behind the
    // disconnect.
    always("disconnect.adapter", [&] {
        const bool gone =
            waitFor([&] { return !platform_.interfaceExists(vpn::kTunName); }, setup_.goneWithin);
        return gone ? passed("the adapter is gone") : failedWith("the adapter is still there", {});
    });
    always("disconnect.processes", [&] {
        const auto xray = manager_.toolDir() / platform_.xrayFileName();
        const auto tun = manager_.toolDir() / platform_.tun2socksFileName();
        // Both programs must be found ended in the same check; one that still runs keeps the wait
        // going until goneWithin.
        const bool gone = waitFor(
            [&] { return !system_.programRunning(xray) && !system_.programRunning(tun); }, setup_.goneWithin);
        return gone ? passed("Xray and tun2socks have ended") : failedWith("a tunnel program still runs", {});
    });
    // Direct traffic is not probed after a stop. The flag goes back up first, so that later
    // readers still see the run as stopped.
    if (wasStopped) {
        stopped_ = true;
        skip("disconnect.direct", "stopped");
        return;
    }
    // Shows that the machine is online again without the tunnel: one answer from the echo services
    // is enough, and its address is reported but not compared.
    always("disconnect.direct", [&] {
        const std::string a = checkIP(setup_.echoServices);
        return a.empty() ? failedWith("no echo service answers without the tunnel", {})
                         : passed("direct traffic flows; address " + a);
    });
}

}  // namespace nuo::app
