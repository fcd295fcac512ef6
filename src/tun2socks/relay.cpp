#include "tun2socks/relay.h"

#include <array>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace nuo::tun2socks {
namespace {

using asio::ip::tcp;

struct Pair {
    tcp::socket app, proxy;
    std::function<void()> done;
    int running = 2;

    // Closing with a zero linger time sends a reset instead of a FIN.
    static void reset(tcp::socket& s) {
        std::error_code ec;
        if (!s.is_open()) return;
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);
    }
    void finishOne() {
        if (--running > 0) return;
        std::error_code ec;
        app.close(ec);
        proxy.close(ec);
        if (done) done();
    }
};

constexpr size_t kBufferSize = 16384;

asio::awaitable<void> pump(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
    std::array<char, kBufferSize> buf;
    std::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    while (true) {
        size_t n = co_await from.async_read_some(asio::buffer(buf), tok);
        if (ec == asio::error::eof) {
            std::error_code ignored;
            if (to.is_open()) to.shutdown(tcp::socket::shutdown_send, ignored);
            break;
        }
        if (ec) {
            // A reset from `from` (or our own reset of it) resets the other side.
            Pair::reset(to);
            Pair::reset(from);
            break;
        }
        co_await asio::async_write(to, asio::buffer(buf.data(), n), tok);
        if (ec) {
            Pair::reset(from);
            Pair::reset(to);
            break;
        }
    }
    pair->finishOne();
}

}  // namespace

void startRelay(tcp::socket app, tcp::socket proxy, std::function<void()> done) {
    auto exec = app.get_executor();
    auto pair = std::make_shared<Pair>(Pair{std::move(app), std::move(proxy), std::move(done)});
    asio::co_spawn(exec, pump(pair, pair->app, pair->proxy), asio::detached);
    asio::co_spawn(exec, pump(pair, pair->proxy, pair->app), asio::detached);
}

}  // namespace nuo::tun2socks
