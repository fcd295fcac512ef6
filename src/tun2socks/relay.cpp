#include "tun2socks/relay.h"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tun2socks/close_with_reset.h"

namespace nuo::tun2socks {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kBufferSize = 16384;

class Pair final : public Relay, public std::enable_shared_from_this<Pair> {
public:
    Pair(tcp::socket app, tcp::socket proxy, ByteCounts counts, std::function<void()> done, Clock::duration idleLimit)
        : app_(std::move(app)),
          proxy_(std::move(proxy)),
          counts_(counts),
          done_(std::move(done)),
          idleLimit_(idleLimit),
          idle_(app_.get_executor()) {}

    void run() {
        auto exec = app_.get_executor();
        asio::co_spawn(exec, pump(shared_from_this(), app_, proxy_, counts_.up), asio::detached);
        asio::co_spawn(exec, pump(shared_from_this(), proxy_, app_, counts_.down), asio::detached);
        watchIdle(lastActive_ + idleLimit_);
    }

    void abort() override {
        closeWithReset(app_);
        closeWithReset(proxy_);
    }

private:
    static asio::awaitable<void> pump(std::shared_ptr<Pair> self, tcp::socket& from, tcp::socket& to,
                                      uint64_t& count) {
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
                self->abort();
                break;
            }
            self->lastActive_ = Clock::now();
            co_await asio::async_write(to, asio::buffer(buf.data(), n), tok);
            if (ec) {
                self->abort();
                break;
            }
            count += n;
        }
        self->finishOne();
    }

    void watchIdle(Clock::time_point at) {
        idle_.expires_at(at);
        idle_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || self->running_ == 0) return;
            const auto due = self->lastActive_ + self->idleLimit_;
            if (Clock::now() >= due) {
                self->abort();
            } else {
                self->watchIdle(due);
            }
        });
    }

    void finishOne() {
        if (--running_ > 0) return;
        idle_.cancel();
        std::error_code ec;
        app_.close(ec);
        proxy_.close(ec);
        if (done_) done_();
    }

    tcp::socket app_, proxy_;
    ByteCounts counts_;
    std::function<void()> done_;
    Clock::duration idleLimit_;
    asio::steady_timer idle_;
    Clock::time_point lastActive_ = Clock::now();
    int running_ = 2;
};

}  // namespace

std::shared_ptr<Relay> Relay::start(tcp::socket app, tcp::socket proxy, ByteCounts counts, std::function<void()> done,
                                    Clock::duration idleLimit) {
    auto pair = std::make_shared<Pair>(std::move(app), std::move(proxy), counts, std::move(done), idleLimit);
    pair->run();
    return pair;
}

}  // namespace nuo::tun2socks
