#pragma once
// Copies bytes both ways between the kernel's connection with an application and the SOCKS
// connection. An end-of-stream is passed on as a half-close; a reset or error on one side resets
// the other.
#include <functional>

#include <asio/ip/tcp.hpp>

namespace nuo::tun2socks {

// Runs until both directions are done; then `done` is called (on the sockets' executor).
void startRelay(asio::ip::tcp::socket app, asio::ip::tcp::socket proxy, std::function<void()> done);

}  // namespace nuo::tun2socks
