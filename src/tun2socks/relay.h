#pragma once
// Carries bytes both ways between the kernel's connection with an application and the SOCKS
// connection. An end-of-stream is passed on as a half-close; a reset or error on one side resets
// the other, and so does a long silence both ways.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/ip/tcp.hpp>

namespace nuo::tun2socks {

class Relay {
public:
    // Xray drops a connection that carried nothing for 300 s (its policy's connIdle), and so do
    // many NATs on the way soon after; a relay idle that long holds two descriptors for a
    // connection that is most likely dead at the far end already.
    static constexpr std::chrono::seconds kIdleLimit{300};

    // Where the relay adds the bytes it carried: up from the application, down to it. A byte
    // counts once the receiving socket has taken it.
    struct ByteCounts {
        uint64_t& up;
        uint64_t& down;
    };

    // How bytes go from one socket to the other. `splice`: through a pipe with splice(2), never
    // through this process's memory; it copies instead where the kernel refuses, where no pipe is
    // to be had, and where SIGPIPE is not ignored (a write into a reset connection through a pipe
    // raises it). `copy`: read into a buffer and written out.
    enum class Transfer { splice, copy };

    // Runs until both directions are done; then `done` is called (on the sockets' executor). The
    // counts must outlive the relay.
    static std::shared_ptr<Relay> start(asio::ip::tcp::socket app, asio::ip::tcp::socket proxy, ByteCounts counts,
                                        std::function<void()> done,
                                        std::chrono::steady_clock::duration idleLimit = kIdleLimit,
                                        Transfer transfer = Transfer::splice);
    virtual ~Relay() = default;
    // Resets both connections; `done` follows.
    virtual void abort() = 0;
};

}  // namespace nuo::tun2socks
