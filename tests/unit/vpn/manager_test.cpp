/*
 * Drives a Manager through connecting, failing, dropping and disconnecting on a fake system held
 * by Env. The fake records calls as event strings in order, and the tests compare those with
 * Status() and with what the fake still has running or set. Time comes from env.clock, which moves
 * only when a test advances it, while the Manager's background threads really run. Tests therefore
 * wait for sleepers before advancing the clock and use eventually() for results from those
 * threads. Options in env.opts are set before env.manager() is called.
 */
#include "vpn/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/vless.h"
#include "support/env.h"
#include "vpn/status.h"

namespace nuo::vpn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Env;
using testing::eventually;
using testing::kLink;
namespace fs = std::filesystem;

// `want` appears in `events` in this order, other events in between allowed.
::testing::AssertionResult inOrder(const std::vector<std::string>& events, const std::vector<std::string>& want) {
    // i is the index of the next wanted event, and one event moves it by one at most. Wanting the
    // same text twice therefore needs two such events. For {"a", "b"}, the events a, x, b pass,
    // while b, a fail with "b" missing.
    size_t i = 0;
    for (const auto& e : events)
        if (i < want.size() && e == want[i]) ++i;
    if (i == want.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (const auto& e : events) all += "\n  " + e;
    return ::testing::AssertionFailure() << "missing \"" << want[i] << "\" in order; events:" << all;
}

// The events from the first one that starts with `prefix`, `n` of them.
std::vector<std::string> from(const std::vector<std::string>& events, const std::string& prefix, size_t n) {
    // The slice is cut at the end of the list when fewer than n events follow. Without a match it
    // is empty, and an inOrder check for anything in it then fails.
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].starts_with(prefix))
            return {events.begin() + static_cast<long>(i),
                    events.begin() + static_cast<long>(std::min(events.size(), i + n))};
    return {};
}

// The order reverses the connect: routes and resolvers are undone while the programs still run,
// then tun2socks stops before the xray proxy it feeds.
std::vector<std::string> fullCleanupEvents(const std::string& routes, bool tunRunning) {
    std::vector<std::string> e{"removeRoutesBatch " + routes, "restoreDNS"};
    if (tunRunning) e.push_back("terminate tun2socks");
    e.push_back("terminate xray");
    e.push_back("flushDNSCache");
    return e;
}

// Follows one connection from files left on disk to its end: the configuration file, the order of
// system calls, the two command lines, the traffic counters and the undoing.
TEST(Manager, ConnectRunsItsStepsInOrderAndDisconnectUndoesThem) {
    Env env;
    Manager& m = env.manager();
    // A link planted where the configuration goes is replaced, not written through.
    const fs::path victim = env.root / "victim";
    std::ofstream(victim) << "keep";
    // The directory exists beforehand with default permissions, so the check for owner-only access
    // below also proves that connecting tightens a directory it finds.
    fs::create_directories(env.root / "tmp" / "nuo-vpn");
    fs::create_symlink(victim, env.root / "tmp" / "nuo-vpn" / "xray-config.json");
    ASSERT_TRUE(m.Connect(kLink, "Frankfurt").ok());
    std::string kept;
    std::ifstream(victim) >> kept;
    EXPECT_EQ(kept, "keep");
    const fs::path written = env.root / "tmp" / "nuo-vpn" / "xray-config.json";
    // symlink_status looks at the entry itself. fs::status would follow a link that was left in
    // place and report its target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written)));
    EXPECT_EQ(fs::status(written).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(written.parent_path()).permissions(), fs::perms::owner_all);

    VPNStatus s = m.Status();
    // The last numbers are duration, bytes up and bytes down. The duration is 0 because the clock
    // hasn't been moved.
    EXPECT_EQ(s, (VPNStatus{"connected", "Frankfurt", "203.0.113.10", 0, 0, 0, ""}));
    const std::string tools = (env.root / "bin" / "xray").string();
    const std::string xray = tools + "/xray", tun = tools + "/tun2socks";
    // Leftovers of an earlier run go before the programs start. The two /1 routes together cover
    // the whole IPv4 range, so a stale pair would still steer traffic to a tunnel that is gone.
    EXPECT_TRUE(inOrder(env.fake->events(),
                        {"isAdmin", "cleanupStaleStateKeepingKillSwitch", "killStrayProgram " + xray,
                         "killStrayProgram " + tun,
                         "nativeDeleteRoute 0.0.0.0/1 via 10.0.85.1 if 0",
                         "nativeDeleteRoute 128.0.0.0/1 via 10.0.85.1 if 0", "firewall reset", "restoreDNS", "start xray",
                         "start tun2socks", "configureTUNBatch NUO-VPN-TUN 10.0.85.2/24 gw 10.0.85.1 dns 1.1.1.1 8.8.8.8",
                         "setupRoutesBatch 203.0.113.10 192.168.1.1 7 42 10.0.85.1", "flushDNSCache"}));
    auto events = env.fake->events();
    // Checked apart from the long list because only its place before the routes matters: the
    // gateway address and interface 7 found here are arguments of setupRoutesBatch.
    EXPECT_TRUE(inOrder(events, {"getGatewayInfoNative", "setupRoutesBatch 203.0.113.10 192.168.1.1 7 42 10.0.85.1"}));
    // The programs' permits, for the programs this connect starts, before the routes.
    EXPECT_TRUE(inOrder(events, {"firewall permits", "setupRoutesBatch 203.0.113.10 192.168.1.1 7 42 10.0.85.1"}));
    EXPECT_EQ(env.fake->firewall().policy().xrayPath, xray);
    EXPECT_EQ(env.fake->firewall().policy().tun2socksPath, tun);
    EXPECT_FALSE(env.fake->firewall().killSwitchOn());

    // The two command lines, and the configuration the port came from.
    auto starts = env.fake->processes().starts();
    // The entries are indexed below, so a missing start has to end the test here.
    ASSERT_EQ(starts.size(), 2u);
    const std::string config = (env.root / "tmp" / "nuo-vpn" / "xray-config.json").string();
    EXPECT_EQ(starts[0].path, xray);
    EXPECT_THAT(starts[0].args, ElementsAre("-c", config, "-format=json"));
    EXPECT_EQ(starts[0].workDir, tools);
    EXPECT_THAT(starts[0].env, ElementsAre(std::pair<std::string, std::string>("XRAY_LOCATION_ASSET", tools)));
    for (const auto& start : starts) {
        // Both programs must be given the separate user and group; without one there would be
        // nothing to dereference in the next lines.
        ASSERT_TRUE(start.user);
        EXPECT_EQ(start.user->uid, 4242u);
        EXPECT_EQ(start.user->gid, 4243u);
    }
    std::ifstream in(config);
    // The port is picked during the connect, so it is read back from the written file. The same
    // number must appear in the tun2socks proxy argument, or the two programs wouldn't meet.
    const int port = nlohmann::json::parse(in)["inbounds"][0]["port"].get<int>();
    EXPECT_GE(port, env.opts.portFirst);
    EXPECT_EQ(starts[1].path, tun);
    EXPECT_THAT(starts[1].args, ElementsAre("-device", "tun://NUO-VPN-TUN", "-proxy",
                                            "socks5://127.0.0.1:" + std::to_string(port), "-loglevel", "silent"));
    EXPECT_EQ(starts[1].workDir, tools);
    EXPECT_TRUE(starts[1].env.empty());
    EXPECT_EQ(env.fake->processes().running(), 2);

    env.fake->adapter().statsReceived = 500;
    env.fake->adapter().statsSent = 300;
    // Advancing before the threads sleep would let them count their two seconds from the later
    // time, and the expected reading wouldn't come.
    env.clock.waitForSleepers(2);  // the traffic poller and the network follower
    env.clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return m.Status().BytesDown == 500; }));

    // The undo events are searched from removeRoutesBatch on, because the connect already logged a
    // restoreDNS of its own that could be mistaken for the clean-up's.
    ASSERT_TRUE(m.Disconnect().ok());
    // The old watcher may log its own terminations in between.
    EXPECT_TRUE(inOrder(from(env.fake->events(), "removeRoutesBatch", 100),
                        fullCleanupEvents("203.0.113.10 192.168.1.1 7 42 10.0.85.1", true)));
    // Server name and address are cleared, but the last counters stay: 300 bytes up, 500 down.
    EXPECT_EQ(m.Status(), (VPNStatus{"disconnected", "", "", 0, 300, 500, ""}));
    EXPECT_FALSE(env.fake->firewall().permitsPresent());
    EXPECT_EQ(env.fake->processes().running(), 0);
    EXPECT_FALSE(env.fake->routes().up());

    // Once disconnected, a second Disconnect touches nothing.
    ASSERT_TRUE(eventually([&] { return env.fake->count("terminate xray") >= 2; }, 2s));  // the watcher's own
    // Lets late events of the old watcher arrive before the count is taken, so that they aren't
    // blamed on the second Disconnect.
    std::this_thread::sleep_for(50ms);
    const size_t before = env.fake->events().size();
    EXPECT_TRUE(m.Disconnect().ok());
    EXPECT_EQ(env.fake->events().size(), before);
}

// Each row breaks one step of the connect and states both error texts and the exact undoing. A
// failure must leave no program, route or permit behind, and must not undo what was never done.
TEST(Manager, EveryConnectFailureSetsItsMessageAndRunsItsCleanup) {
    struct Row {
        const char* what;
        // Runs before the Manager is obtained and may change the options, the files, the fake or
        // the link.
        std::function<void(Env&, std::string& link)> arrange;
        std::string lastError;  // exact, or a prefix when it ends with "..."
        // Empty stands for the port range message, which the loop builds because the numbers come
        // from the row's Env.
        std::string returned;
        std::vector<std::string> undone;  // the clean-up's undos, newest change first
        // When true, the next gateway request must ask the system again. When false, the number of
        // lookups isn't checked.
        bool dropsGateway;
    };
    const std::vector<std::string> none;
    // The lists grow with the progress of the connect, with the newest change in front. A failed
    // adapter configuration already counts as a change, so its row expects restoreDNS.
    const std::vector<std::string> xrayOnly{"terminate xray", "flushDNSCache"};
    const std::vector<std::string> programs{"terminate tun2socks", "terminate xray", "flushDNSCache"};
    const std::vector<std::string> adapter{"restoreDNS", "terminate tun2socks", "terminate xray", "flushDNSCache"};
    const std::vector<std::string> routes{"removeRoutesBatch 203.0.113.10 192.168.1.1 7 42 10.0.85.1", "restoreDNS",
                                          "terminate tun2socks", "terminate xray", "flushDNSCache"};
    const std::string parseError = config::ParseVlessLink("vless://no-at-sign").error().text();
    // The rows follow the order of the connect, from the rights check to the question sent through
    // the finished tunnel.
    const std::vector<Row> rows = {
        {"no administrator rights", [](Env& e, std::string&) { e.fake->admin = false; },
         "Administrator privileges required. Run as administrator.", "administrator privileges required", none, false},
        {"link rejected", [](Env&, std::string& link) { link = "vless://no-at-sign"; },
         "Failed to parse VLESS link: " + parseError, parseError, none, false},
        {"host name instead of an address",
         [](Env&, std::string& link) { link = "vless://0b2f6a2c-5c3e-4b8e-9d7a-1f2e3d4c5b6a@vpn.example.com:443"; },
         "Invalid server address: vpn.example.com", "invalid IP address: vpn.example.com", none, false},
        {"no free port", [](Env& e, std::string&) { e.opts.portLast = e.opts.portFirst + 1; },
         "No free port available", "", none, false},
        {"configuration not written", [](Env& e, std::string&) {
             std::ofstream(e.root / "tmp" / "nuo-vpn") << "a file where the directory belongs";
         },
         "Failed to write config: open ...", "open ...", none, false},
        {"configuration directory is a link", [](Env& e, std::string&) {
             // The link's target is a usable directory, so this row fails only if the connect
             // refuses to go through the link.
             fs::create_directories(e.root / "elsewhere");
             fs::create_directory_symlink(e.root / "elsewhere", e.root / "tmp" / "nuo-vpn");
         },
         "Failed to write config: open ...", "open ...", none, false},
        {"xray missing", [](Env& e, std::string&) { fs::remove(e.root / "bin" / "xray" / "xray"); },
         "xray not accessible: stat ...", "xray not accessible: stat ...", none, false},
        {"tun2socks missing", [](Env& e, std::string&) { fs::remove(e.root / "bin" / "xray" / "tun2socks"); },
         "tun2socks not accessible: stat ...", "tun2socks not accessible: stat ...", none, false},
        {"xray does not start",
         [](Env& e, std::string&) { e.fake->processes().startXrayError = Error("exec format error"); },
         "Failed to start xray: exec format error", "exec format error", none, false},
        {"SOCKS port never opens", [](Env& e, std::string&) { e.fake->processes().setXrayMode("silent"); },
         "Xray SOCKS5 proxy not ready (timeout)", "xray not ready", xrayOnly, false},
        {"who listens on the SOCKS port cannot be told",
         [](Env& e, std::string&) {
             e.fake->processes().portListenerError = Error("read /proc/thread-self/net/tcp: denied");
         },
         "Cannot tell which program holds the SOCKS5 port 127.0.0.1:...",
         "Cannot tell which program holds the SOCKS5 port 127.0.0.1:...", xrayOnly, false},
        {"tun2socks does not start",
         [](Env& e, std::string&) { e.fake->processes().startTunError = Error("no such file"); },
         "Failed to start tun2socks: no such file", "no such file", xrayOnly, false},
        {"adapter never appears", [](Env& e, std::string&) { e.fake->processes().setTunMode("never"); },
         "TUN interface did not appear", "TUN interface timeout", programs, false},
        {"adapter not configured",
         [](Env& e, std::string&) { e.fake->adapter().configureError = Error("set IP address: denied"); },
         "Failed to configure TUN: set IP address: denied", "set IP address: denied", adapter, false},
        {"no gateway", [](Env& e, std::string&) { e.fake->routes().gatewayResult = fail("no default route found"); },
         "Failed to get default gateway: no default route found", "no default route found", adapter, true},
        {"routes fail",
         [](Env& e, std::string&) { e.fake->routes().setupError = Error("critical route 0.0.0.0/1: busy"); },
         "Failed to set up routes: critical route 0.0.0.0/1: busy", "critical route 0.0.0.0/1: busy", routes, true},
        {"the server forwards nothing", [](Env& e, std::string&) {
             // Programs, adapter and routes all work here, so the failure comes after the routes
             // and needs the longest undoing. The short timeout keeps the row quick.
             e.fake->processes().xrayAnswers = 0;
             e.opts.tunnelCheckTimeout = 300ms;
         },
         "The VPN server does not respond", "The VPN server does not respond: no DNS answer: ...", routes, false},
    };
    // The dots mark a prefix and are cut off before comparing, for texts that go on with a path, a
    // port or a system message.
    auto matches = [](const std::string& got, const std::string& want) {
        if (want.ends_with("...")) return got.starts_with(want.substr(0, want.size() - 3));
        return got == want;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Env env;
        std::string link = kLink;
        row.arrange(env, link);
        // Taken ports for the "no free port" row.
        asio::io_context ctx;
        std::vector<asio::ip::tcp::acceptor> held;
        // The row is recognised by its range of two ports, and both are occupied. The sockets live
        // in held until the end of the iteration, so the ports are still taken during Connect.
        if (env.opts.portLast == env.opts.portFirst + 1) {
            for (int p = env.opts.portFirst; p <= env.opts.portLast; ++p) {
                held.emplace_back(ctx);
                held.back().open(asio::ip::tcp::v4());
                std::error_code ec;
                // A bind that fails because something else holds the port is as good for this row,
                // so the error isn't checked.
                held.back().bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)}, ec);
                held.back().listen(asio::socket_base::max_listen_connections, ec);
            }
        }
        const std::string returnedWant =
            row.returned.empty() ? "no free port in range " + std::to_string(env.opts.portFirst) + "-" +
                                       std::to_string(env.opts.portLast)
                                 : row.returned;
        Manager& m = env.manager();
        // Fills the cache where the lookup succeeds, so that the count at the end can show whether
        // the failure emptied it.
        if (row.dropsGateway) {
            // A gateway found earlier must not be trusted after the failure.
            (void)m.getCachedGatewayInfo();
        }
        Error err = m.Connect(link, "Test");
        EXPECT_TRUE(matches(err.text(), returnedWant)) << err.text();
        VPNStatus s = m.Status();
        EXPECT_EQ(s.State, "error");
        EXPECT_TRUE(matches(s.Error, row.lastError)) << s.Error;
        EXPECT_EQ(s.Duration, 0);

        auto events = env.fake->events();
        if (env.fake->admin) {
            // The resolvers an ended run may have left are put back before anything is changed.
            const auto stale = std::ranges::find(events, std::string("restoreDNS"));
            ASSERT_NE(stale, events.end());
            EXPECT_TRUE(inOrder(std::vector<std::string>(events.begin(), stale + 1), {"firewall reset", "restoreDNS"}));
            // Removed so that the checks below see only a restoreDNS made by the clean-up; rows
            // that never touched the adapter must have none.
            events.erase(stale);
        }
        if (!env.fake->admin) {
            EXPECT_THAT(events, ElementsAre("isAdmin"));  // nothing else touched
        }
        if (row.undone.empty()) {
            EXPECT_EQ(env.fake->count("terminate xray"), 0);
        }
        // Exactly the changes that were made are undone, newest first.
        const auto cleanup = row.undone.empty() ? events : from(events, row.undone.front(), events.size());
        // The slice begins at the first undo, which leaves out a flush made by the connect itself.
        // One flush must remain, or none if nothing had been changed.
        EXPECT_EQ(std::ranges::count(cleanup, std::string("flushDNSCache")), row.undone.empty() ? 0 : 1);
        EXPECT_TRUE(inOrder(events, row.undone));
        for (const char* undo : {"removeRoutesBatch", "restoreDNS", "terminate tun2socks"}) {
            const bool wanted = std::ranges::any_of(row.undone, [&](const auto& u) { return u.starts_with(undo); });
            // Checks both directions: an undo that the row lists must happen, and one that it
            // doesn't list must not.
            EXPECT_EQ(std::ranges::any_of(events, [&](const auto& e) { return e.starts_with(undo); }), wanted) << undo;
        }
        EXPECT_FALSE(env.fake->firewall().permitsPresent());
        EXPECT_EQ(env.fake->processes().running(), 0);
        EXPECT_FALSE(env.fake->routes().up());
        EXPECT_FALSE(env.fake->firewall().killSwitchOn());

        // The lookup is made to work again, so the request succeeds either way. Exactly one more
        // lookup proves that the old entry was dropped.
        const int lookups = env.fake->count("getGatewayInfoNative");
        env.fake->routes().gatewayResult = GatewayInfo{"192.168.1.1", 7};
        ASSERT_TRUE(m.getCachedGatewayInfo().has_value());
        if (row.dropsGateway) {
            EXPECT_EQ(env.fake->count("getGatewayInfoNative"), lookups + 1);
        }
    }
}

// Holds one connect in the middle of its work to see that a second one is turned away without
// disturbing it.
TEST(Manager, ConnectIsRefusedWhileConnectingOrConnected) {
    Env env;
    Manager& m = env.manager();
    std::promise<void> reached, release;
    auto released = release.get_future().share();
    // Runs on the connecting thread inside the adapter configuration. It reports its arrival and
    // then blocks until released. A second call would throw, because a promise can be set only
    // once.
    env.fake->adapter().onConfigure = [&] {
        reached.set_value();
        released.wait();
    };
    std::jthread connecting([&] {
        Error e = m.Connect(kLink, "First");
        EXPECT_TRUE(e.ok()) << e.text();
    });
    if (reached.get_future().wait_for(10s) != std::future_status::ready) {
        // The thread must be released before the test returns: the jthread joins in its destructor
        // and would otherwise wait forever if the hook were reached late.
        release.set_value();
        FAIL() << "the connect did not reach the adapter configuration";
    }
    Error refused = m.Connect(kLink, "Second");
    EXPECT_EQ(refused.text(), "already connected or connecting");
    // The refused call must not have written its own name or an error into the status.
    EXPECT_EQ(m.Status(), (VPNStatus{"connecting", "First", "203.0.113.10", 0, 0, 0, ""}));
    release.set_value();
    connecting.join();
    env.fake->adapter().onConfigure = nullptr;

    EXPECT_EQ(m.Connect(kLink, "Second").text(), "already connected or connecting");
    EXPECT_EQ(m.Status(), (VPNStatus{"connected", "First", "203.0.113.10", 0, 0, 0, ""}));
    // A single start over the whole test shows that neither refused call got as far as launching a
    // program.
    EXPECT_EQ(env.fake->count("start xray"), 1);
}

TEST(Manager, WatcherTakesTheTunnelDownWhenEitherProgramEnds) {
    struct Row {
        std::string xrayMode, tunMode, name, other;
    };
    // Each program ends once while the other keeps running; name is the one the error must
    // mention, other the one the watcher has to stop.
    for (const Row& row : {Row{"exit=700", "up", "xray", "tun2socks"}, Row{"listen", "exit=700", "tun2socks", "xray"}}) {
        SCOPED_TRACE(row.name);
        Env env;
        env.fake->processes().setXrayMode(row.xrayMode);
        env.fake->processes().setTunMode(row.tunMode);
        Manager& m = env.manager();
        // Otherwise the drop would lead to a new attempt and the state wouldn't rest at "error".
        m.SetAutoReconnect(false);
        ASSERT_TRUE(m.Connect(kLink, "Test").ok());
        ASSERT_TRUE(eventually([&] { return m.Status().State == "error"; }));
        EXPECT_EQ(m.Status().Error, row.name + " process exited unexpectedly");
        // The error state alone doesn't prove that the clean-up is finished. The second flush
        // does: the first came from the connect, the second from the undoing.
        ASSERT_TRUE(eventually(
            [&] { return env.fake->processes().running() == 0 && env.fake->count("flushDNSCache") == 2; }));
        EXPECT_EQ(env.fake->count("terminate " + row.other), 1);
        EXPECT_FALSE(env.fake->routes().up());
        EXPECT_FALSE(env.fake->firewall().killSwitchOn());
        EXPECT_FALSE(m.Status().Blocked);

        // A connect after the failure is accepted and stays up.
        env.fake->processes().setXrayMode("listen");
        env.fake->processes().setTunMode("up");
        ASSERT_TRUE(m.Connect(kLink, "Again").ok());
        // Gives a leftover watcher of the failed connection time to do harm; the new tunnel must
        // still be up afterwards.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(m.Status().State, "connected");
        EXPECT_EQ(m.Status().Error, "");
        EXPECT_EQ(env.fake->processes().running(), 2);
    }
}

// Pins the interval to the millisecond: nothing at 1999 ms, one reading at 2000 ms.
TEST(Manager, TrafficPollerReadsEveryTwoSecondsAndStopsWithTheConnection) {
    Env env;
    Manager& m = env.manager();
    env.fake->adapter().statsReceived = 1000;
    env.fake->adapter().statsSent = 2000;
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    auto reads = [&] { return env.fake->count("getAdapterStats NUO-VPN-TUN"); };
    env.clock.waitForSleepers(2);  // the traffic poller and the network follower
    env.clock.advance(1999ms);
    // That nothing happens can't be waited for, so the poller gets a short real pause in which a
    // premature reading would show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reads(), 0);
    EXPECT_EQ(m.Status().BytesDown, 0);

    env.clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return m.Status().BytesDown == 1000; }));
    EXPECT_EQ(m.Status().BytesUp, 2000);
    EXPECT_EQ(reads(), 1);

    // A failed read leaves the counters alone; the values are the adapter's own totals.
    env.fake->adapter().statsFail = true;
    env.clock.waitForSleepers(1);
    env.clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return reads() == 2; }));
    EXPECT_EQ(m.Status().BytesDown, 1000);
    env.fake->adapter().statsFail = false;
    // The status must become 1500, not 2500, because a reading replaces the previous value instead
    // of being added to it.
    env.fake->adapter().statsReceived = 1500;
    env.clock.waitForSleepers(1);
    env.clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return m.Status().BytesDown == 1500; }));

    ASSERT_TRUE(m.Disconnect().ok());
    // Ten seconds would be time for five more readings; the count has to stay at the three made
    // while connected.
    env.clock.advance(10s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reads(), 3);
}

TEST(Manager, WatchdogEndsAConnectionWhoseServerStopsAnsweringThroughTheLostTunnelPath) {
    Env env;
    // The connect spends this one answer on its own check, so the later probes find a silent
    // server.
    env.fake->processes().xrayAnswers = 1;  // the connect's own check, then nothing
    env.opts.tunnelCheckTimeout = 300ms;
    Manager& m = env.manager();
    m.SetKillSwitch(true);
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    auto reads = [&] { return env.fake->count("getAdapterStats NUO-VPN-TUN"); };
    // Bytes go out at every reading and none come back: the first probe is due 10 s after the
    // first bytes out (the sixth reading), and the third failed probe ends the connection.
    env.clock.waitForSleepers(2);  // the traffic poller and the network follower
    // Readings 1 to 7 fall at 2 s to 14 s. The first bytes are seen at 2 s, so probing begins with
    // reading 6 at 12 s. Readings 6 and 7 bring two failed probes, which must not end the
    // connection yet.
    for (int i = 1; i <= 7; ++i) {
        SCOPED_TRACE(i);
        env.fake->adapter().statsSent = 1000 * i;
        env.clock.advance(2s);
        ASSERT_TRUE(eventually([&] { return reads() == i; }));
        env.clock.waitForSleepers(1);  // the poller, done with this reading and its probe
        EXPECT_EQ(m.Status().State, "connected");
    }
    env.fake->adapter().statsSent = 8000;
    // Reading 8, at 16 s, brings the third failure. Automatic reconnecting was left on, so the
    // state becomes "reconnecting" rather than "error".
    env.clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return m.Status().State == "reconnecting"; }));
    EXPECT_EQ(m.Status().Error, "The VPN server stopped responding");
    EXPECT_TRUE(m.Status().Blocked);  // held as after any drop
    EXPECT_TRUE(env.fake->firewall().killSwitchOn());
    // Disconnecting in the middle of a reconnect must be accepted and must lift the block.
    ASSERT_TRUE(m.Disconnect().ok());
    EXPECT_FALSE(env.fake->firewall().killSwitchOn());
}

TEST(Manager, DurationCountsWholeSecondsOnlyWhileConnected) {
    Env env;
    Manager& m = env.manager();
    env.clock.advance(5s);
    EXPECT_EQ(m.Status().Duration, 0);
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    // The 5 s before the connect don't count, and 90.7 s are cut to 90, not rounded to 91.
    env.clock.advance(90700ms);
    EXPECT_EQ(m.Status().Duration, 90);
    EXPECT_EQ(nlohmann::ordered_json(m.Status()).dump(),
              R"({"state":"connected","serverName":"Test","serverIP":"203.0.113.10","duration":90,"bytesUp":0,)"
              R"("bytesDown":0,"error":"","reconnectTriesLeft":0,"blocked":false})");
    ASSERT_TRUE(m.Disconnect().ok());
    EXPECT_EQ(m.Status().Duration, 0);
}

// The self-test times a connect by these steps; the kill switch's carries the firewall's refusal.
TEST(Manager, ConnectTellsEachStepInOrder) {
    Env env;
    std::vector<std::pair<std::string, std::string>> steps;  // step, error text
    std::mutex mu;
    // The step is copied into a string because a string_view doesn't own its text and may not
    // outlive the call.
    env.opts.onConnectStep = [&](std::string_view step, const Error& err) {
        std::lock_guard lock(mu);
        steps.emplace_back(step, err.text());
    };
    Manager& m = env.manager();
    m.SetKillSwitch(true);
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    using Steps = std::vector<std::pair<std::string, std::string>>;
    // Compared as a whole, so a repeated, additional or misplaced step fails too. The empty texts
    // mean success.
    EXPECT_EQ(steps, (Steps{{"port", ""}, {"xray", ""}, {"adapter", ""}, {"configure", ""}, {"routes", ""},
                            {"kill switch", ""}}));
    ASSERT_TRUE(m.Disconnect().ok());

    steps.clear();
    // A refused kill switch doesn't fail the connect: the call still succeeds, and the refusal is
    // seen only as the text of the sixth step.
    env.fake->firewall().killSwitchError = Error("FwpmEngineOpen0 failed: 0x6e4");
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps.back(), (std::pair<std::string, std::string>{"kill switch", "FwpmEngineOpen0 failed: 0x6e4"}));
    ASSERT_TRUE(m.Disconnect().ok());

    // A connect that fails tells the steps it got through, and no more.
    steps.clear();
    env.fake->firewall().killSwitchError = {};
    std::filesystem::remove(env.root / "bin" / "xray" / "tun2socks");
    EXPECT_FALSE(m.Connect(kLink, "Test").ok());
    // The missing program is noticed after the port was chosen and before xray starts, so "port"
    // is the only step told.
    EXPECT_EQ(steps, (Steps{{"port", ""}}));
}

TEST(Manager, KillSwitchChoiceActsOnlyWhenItCan) {
    Env env;
    Manager& m = env.manager();
    const std::string tools = (env.root / "bin" / "xray").string();
    // The event carries the server address, so counting it also confirms which server stays
    // reachable.
    const std::string enable = "firewall block 203.0.113.10";

    m.SetKillSwitch(true);  // disconnected: remembered only
    // Not a single system call may come from choosing the switch while disconnected; the connect
    // below has to pick the choice up.
    EXPECT_TRUE(env.fake->events().empty());
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    // The block goes in before the programs start, and is rendered again once the adapter and
    // the routes exist.
    EXPECT_TRUE(inOrder(env.fake->events(),
                        {enable, "start xray", "setupRoutesBatch 203.0.113.10 192.168.1.1 7 42 10.0.85.1", enable}));
    EXPECT_TRUE(env.fake->firewall().killSwitchOn());

    m.SetKillSwitch(false);  // connected: off now
    EXPECT_FALSE(env.fake->firewall().killSwitchOn());
    // Counted beforehand because the connect has already logged this event; switching on again
    // must add exactly one.
    const int enables = env.fake->count(enable);
    m.SetKillSwitch(true);  // connected: on now
    EXPECT_EQ(env.fake->count(enable), enables + 1);
    EXPECT_TRUE(env.fake->firewall().killSwitchOn());

    const auto held = env.fake->firewall().policy();
    EXPECT_EQ(held.xrayPath, tools + "/xray");
    EXPECT_EQ(held.tun2socksPath, tools + "/tun2socks");

    ASSERT_TRUE(m.Disconnect().ok());
    EXPECT_FALSE(env.fake->firewall().permitsPresent());
    const size_t before = env.fake->events().size();
    m.SetKillSwitch(false);  // disconnected: nothing of ours to change
    EXPECT_EQ(env.fake->events().size(), before);

    // A switch that fails to come on leaves the tunnel up with a warning.
    env.fake->firewall().killSwitchError = Error("FwpmTransactionBegin0: 0x5");
    m.SetKillSwitch(true);
    ASSERT_TRUE(m.Connect(kLink, "Test").ok());
    // The failure shows only as a warning in Error, while the state stays "connected".
    EXPECT_EQ(m.Status().State, "connected");
    EXPECT_EQ(m.Status().Error, "Warning: Kill Switch failed to activate");
    m.SetKillSwitch(true);  // its error is dropped here
    EXPECT_EQ(m.Status().Error, "Warning: Kill Switch failed to activate");
}

TEST(Manager, GatewayIsCachedForFiveMinutesWhileItsInterfaceIsUp) {
    Env env;
    Manager& m = env.manager();
    auto lookups = [&] { return env.fake->count("getGatewayInfoNative"); };
    struct Step {
        std::chrono::seconds advance;
        bool up;
        bool fails;
        int lookupsAfter;
        const char* why;
    };
    // The clock moves first in each step. Lookup 2, forced by the interface being down, restarts
    // the age, so step four reaches exactly 300 s and expires. The failed lookup 4 stores nothing,
    // hence lookup 5 without any time passing; its result then serves the last step.
    const Step steps[] = {
        {0s, true, false, 1, "first lookup"},
        {299s, true, false, 1, "cached below 300 s"},
        {0s, false, false, 2, "interface down"},
        {300s, true, false, 3, "expired at 300 s"},
        {301s, true, true, 4, "failed lookup"},
        {0s, true, false, 5, "failure left the expired cache"},
        {1s, true, false, 5, "cached again"},
    };
    for (const auto& s : steps) {
        env.clock.advance(s.advance);
        env.fake->adapter().interfaceUp = s.up;
        // The explicit Result gives both branches of the conditional a common type.
        env.fake->routes().gatewayResult =
            s.fails ? Result<GatewayInfo>(fail("no default route found")) : GatewayInfo{"192.168.1.1", 7};
        auto gw = m.getCachedGatewayInfo();
        EXPECT_EQ(gw.has_value(), !s.fails) << s.why;
        EXPECT_EQ(lookups(), s.lookupsAfter) << s.why;
    }
    // The entry is only one second old and its interface is up, so the sixth lookup can come only
    // from the invalidation.
    m.invalidateGatewayCache();
    ASSERT_TRUE(m.getCachedGatewayInfo().has_value());
    EXPECT_EQ(lookups(), 6);
}

}  // namespace
}  // namespace nuo::vpn
