// Loopback port probes over Asio, the portable socket layer.
#include <asio.hpp>

#include "vpn/poll.h"

namespace nuo::vpn {
namespace {

asio::ip::tcp::endpoint loopback(int port) {
    return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

}  // namespace

Result<int> findFreePort(int first, int last) {
    asio::io_context ctx;
    for (int port = first; port <= last; ++port) {
        asio::ip::tcp::acceptor acceptor(ctx);
        std::error_code ec;
        // No SO_REUSEADDR: on Windows it would let us bind a port that is in use.
        acceptor.open(asio::ip::tcp::v4(), ec);
        if (!ec) acceptor.bind(loopback(port), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return port;
    }
    return fail("no free port in range " + std::to_string(first) + "-" + std::to_string(last));
}

bool canConnectLocal(int port, Millis connectTimeout) {
    asio::io_context ctx;
    asio::ip::tcp::socket socket(ctx);
    bool done = false;
    std::error_code result;
    socket.async_connect(loopback(port), [&](const std::error_code& ec) {
        done = true;
        result = ec;
    });
    ctx.run_for(connectTimeout);
    if (!done) {
        std::error_code ignored;
        socket.close(ignored);
        ctx.restart();
        ctx.run();  // lets the aborted handler finish before the socket goes away
        return false;
    }
    return !result;
}

}  // namespace nuo::vpn
