// Hand-written SOCKS5 CONNECT and DNS-over-TCP exchange: a dozen bytes each way, over Asio, the
// portable socket layer; a resolver library would not speak through a SOCKS proxy.
#include "vpn/tunnel_check.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace nuo::vpn {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr uint8_t kSocksVersion = 5;

// The root zone's name servers: a question every recursive resolver answers.
std::vector<uint8_t> rootQuestion(uint16_t id) {
    const uint8_t hi = static_cast<uint8_t>(id >> 8), lo = static_cast<uint8_t>(id & 0xff);
    return {0, 17,                    // length of what follows (TCP framing)
            hi, lo, 0x01, 0x00,       // id; recursion desired
            0, 1, 0, 0, 0, 0, 0, 0,   // one question
            0x00, 0, 2, 0, 1};        // ".", NS, IN
}

uint16_t newQuestionId() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint16_t>(gen());
}

template <class Buffer>
asio::awaitable<std::error_code> readExactly(tcp::socket& s, Buffer buffer) {
    auto [ec, n] = co_await asio::async_read(s, buffer, kAwait);
    co_return ec;
}

asio::awaitable<Error> ask(tcp::socket& s, tcp::endpoint proxy, asio::ip::address_v4 resolver, uint16_t id) {
    if (auto [ec] = co_await s.async_connect(proxy, kAwait); ec)
        co_return Error("connect to the SOCKS port: " + ec.message());

    const std::array<uint8_t, 3> hello{kSocksVersion, 1, 0};  // one method: no authentication
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(hello), kAwait); ec)
        co_return Error("SOCKS greeting: " + ec.message());
    std::array<uint8_t, 2> method{};
    if (auto ec = co_await readExactly(s, asio::buffer(method))) co_return Error("SOCKS greeting: " + ec.message());
    if (method[0] != kSocksVersion || method[1] != 0) co_return Error("the SOCKS port refused the greeting");

    const auto ip = resolver.to_bytes();
    const std::array<uint8_t, 10> request{kSocksVersion, 1, 0, 1, ip[0], ip[1], ip[2], ip[3], 0, 53};
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(request), kAwait); ec)
        co_return Error("SOCKS connect: " + ec.message());
    std::array<uint8_t, 4> head{};
    if (auto ec = co_await readExactly(s, asio::buffer(head))) co_return Error("SOCKS connect: " + ec.message());
    if (head[0] != kSocksVersion || head[1] != 0)
        co_return Error("the SOCKS port refused the connection (reply " + std::to_string(head[1]) + ")");
    size_t boundLength = 0;  // the bound address and port that close the reply
    if (head[3] == 1) {
        boundLength = 4 + 2;
    } else if (head[3] == 4) {
        boundLength = 16 + 2;
    } else if (head[3] == 3) {
        std::array<uint8_t, 1> nameLength{};
        if (auto ec = co_await readExactly(s, asio::buffer(nameLength))) co_return Error("SOCKS connect: " + ec.message());
        boundLength = nameLength[0] + 2u;
    } else {
        co_return Error("SOCKS connect: unknown address type " + std::to_string(head[3]));
    }
    std::vector<uint8_t> bound(boundLength);
    if (auto ec = co_await readExactly(s, asio::buffer(bound))) co_return Error("SOCKS connect: " + ec.message());

    // Xray answers the CONNECT before it dials its server: only the resolver's answer shows that
    // the server forwards.
    const auto question = rootQuestion(id);
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(question), kAwait); ec)
        co_return Error("DNS question: " + ec.message());
    std::array<uint8_t, 2> length{};
    if (auto ec = co_await readExactly(s, asio::buffer(length))) co_return Error("no DNS answer: " + ec.message());
    const size_t size = (size_t{length[0]} << 8) | length[1];
    if (size < 12) co_return Error("DNS answer too short");
    std::vector<uint8_t> answer(size);
    if (auto ec = co_await readExactly(s, asio::buffer(answer))) co_return Error("no DNS answer: " + ec.message());
    const bool isAnswer = (answer[2] & 0x80) != 0;
    if (answer[0] != question[2] || answer[1] != question[3] || !isAnswer) co_return Error("not an answer to the question");
    co_return Error{};
}

}  // namespace

Error askThroughProxy(int socksPort, std::string_view resolver, std::chrono::milliseconds timeout,
                      const std::function<bool()>& cancelled) {
    std::error_code parseError;
    const auto resolverAddress = asio::ip::make_address_v4(std::string(resolver), parseError);
    if (parseError) return Error("invalid resolver address: " + std::string(resolver));
    const tcp::endpoint proxy(asio::ip::address_v4::loopback(), static_cast<unsigned short>(socksPort));

    asio::io_context ctx;
    tcp::socket socket(ctx);
    std::optional<Error> result;
    asio::co_spawn(ctx, ask(socket, proxy, resolverAddress, newQuestionId()),
                   [&](std::exception_ptr failure, Error e) {
                       result = failure ? Error("tunnel check failed") : std::move(e);
                   });
    const auto deadline = Clock::now() + timeout;
    bool gaveUp = false;
    while (!result) {
        const auto left = deadline - Clock::now();
        gaveUp = cancelled && cancelled();
        if (left <= Clock::duration::zero() || gaveUp) break;
        // Short slices, so that a cancel is seen within a tenth of a second.
        ctx.run_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
    }
    if (result) return *result;
    std::error_code ignored;
    socket.close(ignored);
    ctx.restart();
    ctx.run();  // lets the aborted operations finish before the socket goes away
    return Error(gaveUp ? "tunnel check cancelled"
                        : "no answer within " + std::to_string(timeout.count()) + " ms");
}

Error checkTunnel(int socksPort, std::string_view resolver, std::chrono::milliseconds within,
                  const std::function<bool()>& cancelled) {
    constexpr std::chrono::milliseconds kPause{250};
    const auto deadline = Clock::now() + within;
    std::optional<Error> first;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        const auto started = Clock::now();
        Error e = askThroughProxy(socksPort, resolver, std::min(left, kTunnelAskTimeout), cancelled);
        if (!e) return {};
        if (!first) first = e;
        if (cancelled && cancelled()) break;
        // A refusal comes back at once; asking again in a tight loop would only burn the time.
        if (Clock::now() - started < kPause) std::this_thread::sleep_for(kPause);
    }
    return first ? *first : Error("no time for the tunnel check");
}

}  // namespace nuo::vpn
