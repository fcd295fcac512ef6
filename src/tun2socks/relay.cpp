#include "tun2socks/relay.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tun2socks/close_with_reset.h"

namespace nuo::tun2socks {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The size of one read matters beyond the copying: each small read of the application's
// connection frees a little of its window, the kernel announces it in a packet through the
// adapter, and the application answers with a smaller packet. With 16 KiB reads an upload went
// through the adapter in packets of about 19 KB on average, with 256 KiB ones of 49 KB, and took
// tun2socks half the CPU time. Splicing takes up to a pipe's worth at once; copying, where it
// must, takes this much (allocated when first needed).
constexpr size_t kCopyBufferSize = 65536;
// A pipe's size, and so the most one splice moves.
constexpr int kPipeSize = 1 << 20;
// A direction holds a pipe only while bytes wait in it for room at the receiving socket, so a few
// pipes serve many connections. Past this many at once a direction copies instead: pipes take
// at most 128 descriptors from the connections.
constexpr size_t kMaxPipes = 64;
constexpr size_t kSparePipes = 4;  // empty pipes kept for the next chunk

thread_local size_t tPipesOpen = 0;  // relays run on one thread: their executor's

// A pipe with both ends non-blocking; an empty one when none could be made.
class Pipe {
public:
    Pipe() = default;
    static Pipe make() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
        // Refused beyond /proc/sys/fs/pipe-max-size (1 MiB by default) unless privileged: the
        // default 64 KiB then serves.
        (void)fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
        ++tPipesOpen;
        return Pipe(fds[0], fds[1]);
    }
    Pipe(Pipe&& o) noexcept : out_(std::exchange(o.out_, -1)), in_(std::exchange(o.in_, -1)) {}
    Pipe& operator=(Pipe&& o) noexcept {
        if (this != &o) {
            reset();
            out_ = std::exchange(o.out_, -1);
            in_ = std::exchange(o.in_, -1);
        }
        return *this;
    }
    ~Pipe() { reset(); }
    explicit operator bool() const { return in_ >= 0; }
    int in() const { return in_; }    // the end written to
    int out() const { return out_; }  // the end read from

private:
    Pipe(int out, int in) : out_(out), in_(in) {}
    void reset() {
        if (in_ < 0) return;
        close(out_);
        close(in_);
        out_ = in_ = -1;
        --tPipesOpen;
    }
    int out_ = -1, in_ = -1;
};

thread_local std::vector<Pipe> tSparePipes;

Pipe takePipe() {
    if (!tSparePipes.empty()) {
        Pipe p = std::move(tSparePipes.back());
        tSparePipes.pop_back();
        return p;
    }
    return tPipesOpen < kMaxPipes ? Pipe::make() : Pipe();
}

// Only an empty pipe comes back; one that still holds bytes (a failed direction) is closed.
void giveBackPipe(Pipe p) {
    if (tSparePipes.size() < kSparePipes) tSparePipes.push_back(std::move(p));
}

// Errors of a kernel or sandbox that does not splice these descriptors.
bool spliceRefused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

// A write into a reset connection raises SIGPIPE; send() is told not to (MSG_NOSIGNAL), splice()
// cannot be.
bool sigpipeHarmless() {
    struct sigaction sa{};
    return sigaction(SIGPIPE, nullptr, &sa) == 0 && ((sa.sa_flags & SA_SIGINFO) != 0 || sa.sa_handler != SIG_DFL);
}

class Pair final : public Relay, public std::enable_shared_from_this<Pair> {
public:
    Pair(tcp::socket app, tcp::socket proxy, ByteCounts counts, std::function<void()> done, Clock::duration idleLimit,
         Transfer transfer)
        : app_(std::move(app)),
          proxy_(std::move(proxy)),
          counts_(counts),
          done_(std::move(done)),
          idleLimit_(idleLimit),
          transfer_(transfer),
          idle_(app_.get_executor()) {}

    void run() {
        if (transfer_ == Transfer::splice) {
            // splice() waits on a blocking socket: both must not.
            std::error_code ec;
            app_.non_blocking(true, ec);
            if (!ec) proxy_.non_blocking(true, ec);
            if (ec || !sigpipeHarmless()) transfer_ = Transfer::copy;
        }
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
    enum class Step { more, end, failed };

    // One direction: what `from` sends goes to `to`, and into `count` as `to` takes it.
    struct Direction {
        Pair& pair;
        tcp::socket& from;
        tcp::socket& to;
        uint64_t& count;
        std::unique_ptr<char[]> buf{};  // for copying, made when first needed

        // Waits for bytes from `from`, reads what there is and writes it all to `to`.
        asio::awaitable<Step> copyChunk() {
            if (!buf) buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
            std::error_code ec;
            auto tok = asio::redirect_error(asio::use_awaitable, ec);
            const size_t n = co_await from.async_read_some(asio::buffer(buf.get(), kCopyBufferSize), tok);
            if (ec == asio::error::eof) co_return Step::end;
            // A reset from `from` (or our own reset of it) resets the other side.
            if (ec) co_return Step::failed;
            pair.lastActive_ = Clock::now();
            co_await asio::async_write(to, asio::buffer(buf.get(), n), tok);
            if (ec) co_return Step::failed;
            count += n;
            co_return Step::more;
        }

        asio::awaitable<Step> copy() {
            Step s = Step::more;
            while (s == Step::more) s = co_await copyChunk();
            co_return s;
        }

        // From socket into a pipe and from the pipe into the other socket: the kernel moves the
        // received pages without copying them. Descriptors are looked up after every wait: an
        // abort meanwhile leaves -1, which fails (never another connection's reused number).
        asio::awaitable<Step> splice() {
            std::error_code ec;
            auto tok = asio::redirect_error(asio::use_awaitable, ec);
            while (true) {
                Pipe pipe = takePipe();
                if (!pipe) {
                    if (Step s = co_await copyChunk(); s != Step::more) co_return s;
                    continue;
                }
                const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.in(), nullptr, kPipeSize,
                                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                const int err = errno;
                if (n > 0) {
                    pair.lastActive_ = Clock::now();
                    if (!co_await drain(pipe, static_cast<size_t>(n))) co_return Step::failed;
                    giveBackPipe(std::move(pipe));
                    // Others' turn between chunks, as after an asio read.
                    co_await asio::post(from.get_executor(), asio::use_awaitable);
                    continue;
                }
                giveBackPipe(std::move(pipe));
                if (n < 0 && err == EAGAIN) {
                    co_await from.async_wait(tcp::socket::wait_read, tok);
                    if (ec) co_return Step::failed;
                } else if (n < 0 && spliceRefused(err)) {
                    co_return co_await copy();
                } else if (n < 0 && err != EINTR) {
                    co_return Step::failed;
                } else if (n == 0) {
                    // The end of the stream, or urgent data: splice stops before the urgent byte
                    // where a read skips it. A read tells which, and moves past it.
                    if (Step s = co_await copyChunk(); s != Step::more) co_return s;
                }
            }
        }

        // Writes the `n` bytes in the pipe to `to`, waiting for room as needed. Any error fails the
        // direction: a kernel that spliced from one TCP socket does not refuse to splice into another.
        asio::awaitable<bool> drain(Pipe& pipe, size_t n) {
            std::error_code ec;
            auto tok = asio::redirect_error(asio::use_awaitable, ec);
            while (n > 0) {
                const ssize_t m = ::splice(pipe.out(), nullptr, to.native_handle(), nullptr, n,
                                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (m > 0) {
                    n -= static_cast<size_t>(m);
                    count += static_cast<uint64_t>(m);
                } else if (m < 0 && errno == EAGAIN) {
                    co_await to.async_wait(tcp::socket::wait_write, tok);
                    if (ec) co_return false;
                } else if (m == 0 || errno != EINTR) {
                    co_return false;
                }
            }
            co_return true;
        }
    };

    static asio::awaitable<void> pump(std::shared_ptr<Pair> self, tcp::socket& from, tcp::socket& to,
                                      uint64_t& count) {
        Direction d{*self, from, to, count};
        // Two co_awaits, not one of a conditional expression: GCC 12's code for that crashed.
        Step end = Step::failed;
        if (self->transfer_ == Transfer::splice) {
            end = co_await d.splice();
        } else {
            end = co_await d.copy();
        }
        if (end == Step::end) {
            std::error_code ignored;
            if (to.is_open()) to.shutdown(tcp::socket::shutdown_send, ignored);
        } else {
            self->abort();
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
    Transfer transfer_;
    asio::steady_timer idle_;
    Clock::time_point lastActive_ = Clock::now();
    int running_ = 2;
};

}  // namespace

std::shared_ptr<Relay> Relay::start(tcp::socket app, tcp::socket proxy, ByteCounts counts, std::function<void()> done,
                                    Clock::duration idleLimit, Transfer transfer) {
    auto pair = std::make_shared<Pair>(std::move(app), std::move(proxy), counts, std::move(done), idleLimit, transfer);
    pair->run();
    return pair;
}

}  // namespace nuo::tun2socks
