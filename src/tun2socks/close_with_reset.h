#pragma once
#include <asio/ip/tcp.hpp>

namespace nuo::tun2socks {

// Closing with a zero linger time sends a reset instead of a FIN, and leaves no TIME_WAIT entry
// holding a local port: a flood of abandoned connections would otherwise use up the ports
// towards the proxy for a minute.
inline void closeWithReset(asio::ip::tcp::socket& s) {
    if (!s.is_open()) return;
    std::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

}  // namespace nuo::tun2socks
