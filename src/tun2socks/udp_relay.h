#pragma once
// UDP through SOCKS5 UDP ASSOCIATE: one association per local source address and port, ended
// after five minutes without traffic either way (30 s for DNS), when the proxy closes its control
// connection, or to make room when too many stand. Replies come back as datagrams from the
// address the proxy names, written into the adapter.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "tun2socks/counters.h"
#include "tun2socks/lru_map.h"
#include "tun2socks/tcp_nat.h"

namespace nuo::tun2socks {

class UdpRelay {
public:
    static constexpr std::chrono::seconds kIdle{300};
    // glibc's resolver picks a new source port per lookup, so an association that only carried
    // DNS is never used again: it goes soon after its answer.
    static constexpr std::chrono::seconds kDnsIdle{30};
    // Each association holds two descriptors and a session at the proxy.
    static constexpr size_t kMaxAssociations = 1024;
    static constexpr size_t kMaxQueued = 16;  // datagrams held while an association is being made

    using WritePacket = std::function<void(std::span<const uint8_t>)>;
    UdpRelay(asio::io_context& io, asio::ip::tcp::endpoint proxy, Counters& counters, WritePacket write);
    ~UdpRelay();

    // One datagram an application sent into the adapter.
    void send(const Packet& p);
    // Ends associations idle since before now - kIdle (kDnsIdle for DNS).
    void sweep(std::chrono::steady_clock::time_point now);
    size_t size() const { return assocs_.size(); }
    void closeAll();

private:
    struct Assoc;
    asio::awaitable<void> open(std::shared_ptr<Assoc> a);
    void waitReply(std::shared_ptr<Assoc> a);
    void end(const std::shared_ptr<Assoc>& a);

    asio::io_context& io_;
    asio::ip::tcp::endpoint proxy_;
    Counters& counters_;
    WritePacket write_;
    LruMap<Endpoint, std::shared_ptr<Assoc>, EndpointHash> assocs_;
    // One buffer serves every reply: a datagram is read at kIpv4HeaderLen + kUdpHeaderLen - the
    // SOCKS header, so the IP and UDP headers are written in front of the payload where it lies.
    std::array<uint8_t, 65536> buffer_{};
    uint16_t ipId_ = 0;
};

}  // namespace nuo::tun2socks
