// The relay between two real loopback connections: what it counts, that every byte arrives both
// ways whether spliced or copied, and its end after a silence or a reset.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "tun2socks/close_with_reset.h"
#include "tun2socks/relay.h"

namespace nuo::tun2socks {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Both ends of one loopback connection.
std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& io) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(a.local_endpoint());
    return {std::move(client), a.accept()};
}

// Bytes that depend on their position, so that a lost, repeated or misplaced chunk shows.
std::vector<char> pattern(size_t n, uint32_t seed) {
    std::vector<char> d(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        d[i] = static_cast<char>(x >> 24);
    }
    return d;
}

// In uneven pieces, then the end of the stream. The error that stopped it, or 0.
int sendAll(int fd, const std::vector<char>& data) {
    size_t at = 0, piece = 1000;
    while (at < data.size()) {
        const ssize_t n = ::send(fd, data.data() + at, std::min(piece, data.size() - at), MSG_NOSIGNAL);
        if (n < 0) return errno;
        at += static_cast<size_t>(n);
        piece = piece * 7 % 300007 + 1;
    }
    ::shutdown(fd, SHUT_WR);
    return 0;
}

// Up to the end of the stream.
std::vector<char> readAll(int fd) {
    std::vector<char> got;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.insert(got.end(), buf, buf + n);
    return got;
}

// Open descriptors of this process; of pipes only with `kind` "pipe:".
size_t openDescriptors(const std::string& kind = "") {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(kind)) ++n;
    }
    return n - (kind.empty() ? 1 : 0);  // less the directory being read
}

// A relay between two loopback connections, its io_context run on a thread of its own: relays
// keep spare pipes per thread, so each test starts with none, and the thread's end closes them.
struct Relayed {
    asio::io_context io;
    std::pair<tcp::socket, tcp::socket> appPair = connectedPair(io), proxyPair = connectedPair(io);
    tcp::socket& app = appPair.first;         // the application's end
    tcp::socket& proxyFar = proxyPair.first;  // the SOCKS server's end
    uint64_t up = 0, down = 0;
    bool done = false;
    std::shared_ptr<Relay> relay;
    asio::steady_timer watchdog{io, 30s};
    std::thread runner;

    explicit Relayed(Relay::Transfer transfer, std::chrono::milliseconds idleLimit = Relay::kIdleLimit) {
        relay = Relay::start(std::move(appPair.second), std::move(proxyPair.second), {up, down},
                             [this] {
                                 done = true;
                                 watchdog.cancel();
                             },
                             idleLimit, transfer);
        watchdog.async_wait([this](std::error_code ec) {
            if (!ec) relay->abort();
        });
    }
    // Not before `gate` opens, if given.
    void run(std::shared_future<void> gate = {}) {
        runner = std::thread([this, gate] {
            if (gate.valid()) gate.wait();
            io.run();
        });
    }
    // Until the relay has ended (or the watchdog ended it).
    void join() {
        if (runner.joinable()) runner.join();
    }
    ~Relayed() { join(); }
};

class Tun2socksRelay : public ::testing::TestWithParam<Relay::Transfer> {
protected:
    // As tun2socks does: splicing into a reset connection would raise it.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    bool splicing() const { return GetParam() == Relay::Transfer::splice; }
};

TEST_P(Tun2socksRelay, CountsBytesEachWayAndEndsAfterSilence) {
    Relayed r(GetParam(), 300ms);
    r.run();
    std::array<char, 5> got{};
    asio::write(r.app, asio::buffer("hello", 5));
    asio::read(r.proxyFar, asio::buffer(got));
    asio::write(r.proxyFar, asio::buffer("abc", 3));
    asio::read(r.app, asio::buffer(got.data(), 3));

    // Nothing either way: both connections are reset.
    const auto quiet = std::chrono::steady_clock::now();
    r.join();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.up, 5u);
    EXPECT_EQ(r.down, 3u);
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, 250ms);
    for (tcp::socket* s : {&r.app, &r.proxyFar}) {
        std::error_code ec;
        s->read_some(asio::buffer(got), ec);
        EXPECT_EQ(ec, asio::error::connection_reset);
    }
}

TEST_P(Tun2socksRelay, CarriesEveryByteBothWaysAndCountsIt) {
    const size_t descriptors = openDescriptors();
    {
        Relayed r(GetParam());
        const auto upData = pattern(24 << 20, 1), downData = pattern(24 << 20, 2);
        std::vector<char> atApp, atFar;
        // Counted before the relay runs: the process may have inherited some, and the relay may
        // take its pipe at once.
        const size_t pipesBefore = openDescriptors("pipe:");
        r.run();
        std::thread appSends([&] { sendAll(r.app.native_handle(), upData); });
        std::thread appReads([&] { atApp = readAll(r.app.native_handle()); });
        std::thread farSends([&] { sendAll(r.proxyFar.native_handle(), downData); });
        // The far end reads nothing for a while: the upload stalls, its bytes held in the relay
        // (in a pipe, when splicing) until there is room again. Copying, a short look shows none.
        const auto lookUntil = std::chrono::steady_clock::now() + (splicing() ? 30s : 300ms);
        size_t pipes = pipesBefore;
        while (pipes == pipesBefore && std::chrono::steady_clock::now() < lookUntil) {
            std::this_thread::sleep_for(20ms);
            pipes = openDescriptors("pipe:");
        }
        EXPECT_EQ(pipes > pipesBefore, splicing());
        atFar = readAll(r.proxyFar.native_handle());
        for (auto* t : {&appSends, &appReads, &farSends}) t->join();
        r.join();

        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.up, upData.size());
        EXPECT_EQ(r.down, downData.size());
        ASSERT_EQ(atFar.size(), upData.size());
        ASSERT_EQ(atApp.size(), downData.size());
        EXPECT_TRUE(atFar == upData);
        EXPECT_TRUE(atApp == downData);
    }
    // The relay's sockets and pipes are all closed.
    EXPECT_EQ(openDescriptors(), descriptors);
}

// Splice stops at the urgent byte, which a read skips (SO_OOBINLINE is off): the stream goes on
// after it, without the byte, as when copying.
TEST_P(Tun2socksRelay, UrgentByteNeitherEndsTheStreamNorIsCarried) {
    Relayed r(GetParam());
    const int app = r.app.native_handle();
    ASSERT_EQ(::send(app, "abc", 3, 0), 3);
    ASSERT_EQ(::send(app, "!", 1, MSG_OOB), 1);
    ASSERT_EQ(::send(app, "def", 3, 0), 3);
    ::shutdown(app, SHUT_WR);
    ::shutdown(r.proxyFar.native_handle(), SHUT_WR);
    std::this_thread::sleep_for(100ms);  // all of it in the relay's receive queue before it reads
    r.run();
    const std::vector<char> got = readAll(r.proxyFar.native_handle());
    r.join();
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcdef");
    EXPECT_EQ(r.up, 6u);
    EXPECT_TRUE(r.done);
}

// A reset while bytes wait in the relay resets the application's connection; what waited is
// dropped, not handed to the next relay on the thread.
TEST_P(Tun2socksRelay, ResetWhileStalledDropsTheWaitingBytes) {
    const size_t descriptors = openDescriptors();
    {
        asio::io_context io;
        auto [app, appKernelSide] = connectedPair(io);
        auto [proxyFar, proxy] = connectedPair(io);
        auto [app2, app2KernelSide] = connectedPair(io);
        auto [proxyFar2, proxy2] = connectedPair(io);
        uint64_t up = 0, down = 0, up2 = 0, down2 = 0;
        int done = 0;
        const auto first = pattern(16 << 20, 3), second = pattern(4 << 20, 4);
        auto relay = Relay::start(std::move(appKernelSide), std::move(proxy), {up, down}, [&] {
            ++done;
            // The second relay starts where the first one's pipe would go back.
            Relay::start(std::move(app2KernelSide), std::move(proxy2), {up2, down2}, [&] { ++done; },
                         Relay::kIdleLimit, GetParam());
        }, Relay::kIdleLimit, GetParam());
        std::thread runner([&] { io.run(); });
        int sendError = 0;
        std::thread appSends([&] { sendError = sendAll(app.native_handle(), first); });
        std::this_thread::sleep_for(300ms);
        closeWithReset(proxyFar);
        appSends.join();
        std::error_code ec;
        std::array<char, 16> got{};
        app.read_some(asio::buffer(got), ec);
        // The reset shows once: to the sender if it came first, else to the read.
        EXPECT_TRUE(sendError == ECONNRESET || ec == asio::error::connection_reset) << sendError << " " << ec;

        std::thread app2Sends([&] { sendAll(app2.native_handle(), second); });
        const std::vector<char> atFar2 = readAll(proxyFar2.native_handle());
        app2Sends.join();
        ::shutdown(proxyFar2.native_handle(), SHUT_WR);
        runner.join();
        EXPECT_EQ(done, 2);
        EXPECT_LT(up, first.size());
        EXPECT_EQ(up2, second.size());
        ASSERT_EQ(atFar2.size(), second.size());
        EXPECT_TRUE(atFar2 == second);
    }
    EXPECT_EQ(openDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Transfers, Tun2socksRelay,
                         ::testing::Values(Relay::Transfer::splice, Relay::Transfer::copy),
                         [](const auto& p) { return p.param == Relay::Transfer::splice ? "splice" : "copy"; });

// With no descriptor to spare for a pipe, splicing copies instead, and carries and counts the same.
TEST(Tun2socksRelaySplice, CopiesWhenNoPipeCanBeMade) {
#ifdef __SANITIZE_ADDRESS__
    // UndefinedBehaviorSanitizer, built in with it, tests memory through a pipe of its own.
    GTEST_SKIP() << "the sanitizer needs descriptors";
#endif
    signal(SIGPIPE, SIG_IGN);
    Relayed r(Relay::Transfer::splice);
    const auto upData = pattern(4 << 20, 5), downData = pattern(4 << 20, 6);
    std::vector<char> atApp, atFar;
    // Every thread starts first: under the sanitizers a new thread may need a descriptor.
    std::promise<void> limited;
    r.run(limited.get_future().share());
    std::thread appSends([&] { sendAll(r.app.native_handle(), upData); });
    std::thread appReads([&] { atApp = readAll(r.app.native_handle()); });
    std::thread farSends([&] { sendAll(r.proxyFar.native_handle(), downData); });
    std::thread farReads([&] { atFar = readAll(r.proxyFar.native_handle()); });
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor from here on
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    limited.set_value();
    for (auto* t : {&appSends, &appReads, &farSends, &farReads}) t->join();
    r.join();
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.up, upData.size());
    EXPECT_EQ(r.down, downData.size());
    EXPECT_TRUE(atFar == upData);
    EXPECT_TRUE(atApp == downData);
}

}  // namespace
}  // namespace nuo::tun2socks
