/*
 * Makes one SOCKS5 request over a stream socket, and packs and parses the header of relayed
 * datagrams. The request runs as a coroutine in a fixed order: connect, send 13 bytes, read 12
 * back, check them. `tok` puts the outcome of each awaited step into `ec`, so network failures
 * return as error codes instead of exceptions. The header functions keep no state.
 */
#include "tun2socks/socks5.h"

#include <array>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace nuo::tun2socks::socks5 {

asio::awaitable<std::error_code> request(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& proxy,
                                         uint8_t command, Endpoint target, Endpoint& bound) {
    std::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    co_await s.async_connect(proxy, tok);
    if (ec) co_return ec;
    // A failure here is not fatal: the write below overwrites `ec`.
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    // Greeting and request in one write: the proxy reads them in turn.
    std::array<uint8_t, 13> out = {5, 1, 0, 5, command, 0, 1};
    store32(out.data() + 7, target.addr);
    store16(out.data() + 11, target.port);
    co_await asio::async_write(s, asio::buffer(out), tok);
    if (ec) co_return ec;
    // Two bytes answer the greeting and ten the request, so the reply code is in[3] and the
    // address type in[5]. A proxy that closes sooner ends the read with an error.
    std::array<uint8_t, 12> in{};
    co_await asio::async_read(s, asio::buffer(in), tok);
    if (ec) co_return ec;
    if (in[0] != 5 || in[1] != 0 || in[2] != 5 || in[3] != 0) co_return std::make_error_code(std::errc::connection_refused);
    if (in[5] != 1) co_return std::make_error_code(std::errc::protocol_not_supported);  // IPv4 replies only
    bound = {load32(in.data() + 6), load16(in.data() + 10)};
    co_return std::error_code{};
}

void writeUdpHeader(uint8_t* out, Endpoint to) {
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    store32(out + 4, to.addr);
    store16(out + 8, to.port);
}

std::optional<Endpoint> readUdpHeader(std::span<const uint8_t> d) {
    if (d.size() < kUdpHeaderLen || d[2] != 0 || d[3] != 1) return std::nullopt;
    return Endpoint{load32(d.data() + 4), load16(d.data() + 8)};
}

}  // namespace nuo::tun2socks::socks5
