#pragma once
// The SOCKS5 client side (RFC 1928, no authentication): CONNECT and UDP ASSOCIATE over a TCP
// connection to the proxy, and the header of relayed UDP datagrams. IPv4 only.
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tun2socks/packet.h"

namespace nuo::tun2socks::socks5 {

inline constexpr uint8_t kConnect = 1;
inline constexpr uint8_t kUdpAssociate = 3;
inline constexpr size_t kUdpHeaderLen = 10;  // RSV RSV FRAG ATYP=1 ADDR(4) PORT(2)

// Connects `s` to the proxy and runs one request; on success `bound` holds BND.ADDR:BND.PORT.
// A reply other than "succeeded" answers connection_refused.
asio::awaitable<std::error_code> request(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& proxy,
                                         uint8_t command, Endpoint target, Endpoint& bound);

// The header in front of a datagram to `to`; writes kUdpHeaderLen bytes.
void writeUdpHeader(uint8_t* out, Endpoint to);
// The sender of a relayed datagram and the header's size; nothing for fragments, other address
// types or short input.
std::optional<Endpoint> readUdpHeader(std::span<const uint8_t> datagram);

}  // namespace nuo::tun2socks::socks5
