// The relay between two real loopback connections: what it counts, and its end after a silence.
#include <chrono>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "tun2socks/relay.h"

namespace nuo::tun2socks {
namespace {

using asio::ip::tcp;

// Both ends of one loopback connection.
std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& io) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(a.local_endpoint());
    return {std::move(client), a.accept()};
}

TEST(Tun2socksRelay, CountsBytesEachWayAndEndsAfterSilence) {
    asio::io_context io;
    auto [app, appKernelSide] = connectedPair(io);
    auto [proxyFar, proxy] = connectedPair(io);
    uint64_t up = 0, down = 0;
    bool done = false;
    auto relay = Relay::start(std::move(appKernelSide), std::move(proxy), {up, down}, [&] { done = true; },
                              std::chrono::milliseconds(300));

    std::array<char, 5> got{};
    asio::write(app, asio::buffer("hello", 5));
    while (up < 5 && io.run_one_for(std::chrono::seconds(5))) {
    }
    asio::read(proxyFar, asio::buffer(got));
    asio::write(proxyFar, asio::buffer("abc", 3));
    while (down < 3 && io.run_one_for(std::chrono::seconds(5))) {
    }
    asio::read(app, asio::buffer(got.data(), 3));
    EXPECT_EQ(up, 5u);
    EXPECT_EQ(down, 3u);

    // Nothing either way: both connections are reset.
    const auto quiet = std::chrono::steady_clock::now();
    while (!done && io.run_one_for(std::chrono::seconds(5))) {
    }
    EXPECT_TRUE(done);
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(250));
    for (tcp::socket* s : {&app, &proxyFar}) {
        std::error_code ec;
        s->read_some(asio::buffer(got), ec);
        EXPECT_EQ(ec, asio::error::connection_reset);
    }
}

}  // namespace
}  // namespace nuo::tun2socks
