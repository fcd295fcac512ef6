/*
 * Checks the polling loop, the port search and wait built for local listeners, and the address
 * helpers. The backoff tests run on a StepClock that records each sleep and moves forward without
 * real waiting, so exact sleep lists and check counts can be compared. The port tests use real
 * loopback sockets, so they allow for other programs taking a port between the search and the
 * bind. The address tests are tables of text or raw bytes with the expected answer.
 */
#include "vpn/poll.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <vector>

#include "support/fake_clock.h"
#include "vpn/netaddr.h"

namespace nuo::vpn {
namespace {

using namespace std::chrono_literals;
using testing::StepClock;
using ms = std::chrono::milliseconds;

TEST(PollWithBackoff, SleepsDoubleAfterEverySecondSleepUpToTheMaximum) {
    struct Case {
        ms initial, max, timeout;
        std::vector<ms> sleeps;
    };
    // Each step is slept twice, then doubled and capped at the maximum: 30, 30, 60, 60, then 100
    // instead of 120. Sleeps are not shortened to fit the timeout: the first row ends at 3050 ms
    // for a 3000 ms limit. The second row adds up to exactly 2000 ms, which shows that no check
    // runs once the deadline is reached.
    const Case cases[] = {
        {25ms, 500ms, 3000ms, {25ms, 25ms, 50ms, 50ms, 100ms, 100ms, 200ms, 200ms, 400ms, 400ms, 500ms, 500ms, 500ms}},
        {50ms, 500ms, 2000ms, {50ms, 50ms, 100ms, 100ms, 200ms, 200ms, 400ms, 400ms, 500ms}},
        {30ms, 100ms, 400ms, {30ms, 30ms, 60ms, 60ms, 100ms, 100ms, 100ms}},
    };
    for (const auto& c : cases) {
        StepClock clock;
        int checks = 0;
        EXPECT_FALSE(pollWithBackoff([&] { return ++checks, false; }, c.timeout, c.initial, c.max, clock));
        EXPECT_EQ(clock.sleeps, c.sleeps) << "initial " << c.initial.count();
        // One check before each sleep that ended before the deadline, none after the last one.
        EXPECT_EQ(checks, static_cast<int>(c.sleeps.size())) << "initial " << c.initial.count();
    }
}

TEST(PollWithBackoff, AnswersAtTheFirstYesWithoutAFirstSleep) {
    StepClock clock;
    int checks = 0;
    // The checks fall at 0, 25 and 50 ms, so a yes on the third leaves two recorded sleeps.
    EXPECT_TRUE(pollWithBackoff([&] { return ++checks == 3; }, 1s, 25ms, 500ms, clock));
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(clock.sleeps, (std::vector<ms>{25ms, 25ms}));

    StepClock immediate;
    EXPECT_TRUE(pollWithBackoff([] { return true; }, 1s, 25ms, 500ms, immediate));
    EXPECT_TRUE(immediate.sleeps.empty());
}

TEST(PollWithBackoff, ZeroOrNegativeTimeoutRunsNoCheck) {
    // The check would answer yes, so a false result can only come from never asking it.
    for (auto timeout : {0ms, -5ms}) {
        StepClock clock;
        int checks = 0;
        EXPECT_FALSE(pollWithBackoff([&] { return ++checks, true; }, timeout, 25ms, 500ms, clock));
        EXPECT_EQ(checks, 0);
    }
}

TEST(PollWithBackoff, ASlowCheckFinishesButIsNotRepeatedPastTheDeadline) {
    StepClock clock;
    int checks = 0;
    // The check itself takes 80 ms: started at 0 and 105 ms, the sleep after the second ends
    // at 210 ms, past the 150 ms deadline.
    EXPECT_FALSE(pollWithBackoff(
        [&] {
            ++checks;
            clock.advance(80ms);
            return false;
        },
        150ms, 25ms, 500ms, clock));
    EXPECT_EQ(checks, 2);
}

TEST(Ports, FindFreePortSkipsTakenPortsAndNamesTheRangeWhenAllAreTaken) {
    asio::io_context ctx;
    // Hold two neighbouring ports; the first free one above them is found.
    std::vector<asio::ip::tcp::acceptor> held;
    auto first = findFreePort(20000, 60000);
    ASSERT_TRUE(first.has_value());
    int base = *first;
    // The search vouched for the first port only; its neighbour may already be in use, hence the
    // skip instead of a failure.
    for (int p = base; p < base + 2; ++p) {
        asio::ip::tcp::acceptor a(ctx);
        a.open(asio::ip::tcp::v4());
        std::error_code ec;
        a.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)}, ec);
        if (ec) GTEST_SKIP() << "port " << p << " raced away";
        a.listen();
        // Moved into the outer vector because an acceptor closes its socket when destroyed, which
        // would free the port at the end of each pass.
        held.push_back(std::move(a));
    }
    // Both ends of the range are inclusive, so these two held ports are the whole range.
    auto next = findFreePort(base, base + 1);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text(), "no free port in range " + std::to_string(base) + "-" + std::to_string(base + 1));
    auto above = findFreePort(base, base + 50);
    ASSERT_TRUE(above.has_value());
    // Not an exact match: another program may hold the next port up.
    EXPECT_GE(*above, base + 2);
}

TEST(Ports, WaitForPortSeesAnyListenerAndTimesOutWithoutOne) {
    asio::io_context ctx;
    auto port = findFreePort(20000, 60000);
    ASSERT_TRUE(port.has_value());
    // Bound but not listening: the port stays ours, so no parallel test can start listening on it.
    asio::ip::tcp::acceptor a(ctx);
    a.open(asio::ip::tcp::v4());
    a.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(*port)});
    EXPECT_FALSE(waitForPort(*port, 120ms));
    // Nothing listens yet the answer is true, so true alone does not prove an open port when the
    // gate can stop the wait.
    EXPECT_TRUE(waitForPort(*port, 5s, [] { return PortGate::stop; }));  // the gate ends the wait early

    a.listen();
    // A gate that holds the attempts back: no connection reaches the listener.
    EXPECT_FALSE(waitForPort(*port, 120ms, [] { return PortGate::skip; }));
    // Without this, accept on an empty queue would block the test forever.
    a.non_blocking(true);
    std::error_code ec;
    (void)a.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block);
    // The system completes the handshake into the listen queue, so the wait succeeds before accept
    // is called; the accept below then finds that connection.
    EXPECT_TRUE(waitForPort(*port, 1s));
    (void)a.accept(ec);
    EXPECT_FALSE(ec);
}

TEST(IPText, AcceptsIPv4AndIPv6AddressesOnly) {
    struct Case {
        const char* text;
        bool ip, v4;
    };
    const Case cases[] = {
        {"10.0.85.1", true, true},        {"255.255.255.255", true, true}, {"1.2.3", false, false},
        {"256.1.1.1", false, false},      {"01.2.3.4", false, false},      {"1.2.3.4.", false, false},
        {"example.com", false, false},    {"", false, false},              {"::", true, false},
        {"::1", true, false},             {"2001:db8::8a2e:370:7334", true, false},
        {"::ffff:10.0.0.1", true, false}, {"1:2:3:4:5:6:7:8", true, false}, {"1:2:3:4:5:6:7", false, false},
        {"1:2:3:4:5:6:7:8:9", false, false}, {"1::2::3", false, false},   {"fe80::1%eth0", false, false},
        {"12345::1", false, false},       {"1:", false, false},            {":1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isIPAddress(c.text), c.ip) << c.text;
        EXPECT_EQ(isIPv4Address(c.text), c.v4) << c.text;
    }
    EXPECT_EQ(validateIP("vpn.example.com").text(), "invalid IP address: vpn.example.com");
    EXPECT_TRUE(validateIP("::1").ok());
}

TEST(IPText, ListenersThatTakeConnectionsToLoopback) {
    using Bytes = std::vector<uint8_t>;
    // Ten zero bytes and two 0xff bytes, followed by the four IPv4 bytes, make a 16-byte
    // IPv4-mapped address.
    const Bytes mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    auto mapped = [&](Bytes v4) {
        Bytes out = mappedPrefix;
        out.insert(out.end(), v4.begin(), v4.end());
        return out;
    };
    Bytes v6Loopback(16, 0);
    v6Loopback[15] = 1;
    const std::pair<Bytes, bool> cases[] = {
        {{127, 0, 0, 1}, true},       {{0, 0, 0, 0}, true},         {{127, 0, 0, 2}, false},
        {{192, 168, 1, 5}, false},    {Bytes(16, 0), true},         {mapped({127, 0, 0, 1}), true},
        {mapped({0, 0, 0, 0}), true}, {mapped({10, 0, 0, 1}), false}, {v6Loopback, false},
        {{127, 0, 1}, false},
    };
    for (const auto& [address, takes] : cases) EXPECT_EQ(takesLoopbackConnections(address), takes) << address.size();
}

}  // namespace
}  // namespace nuo::vpn
