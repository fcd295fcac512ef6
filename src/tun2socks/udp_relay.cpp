/*
 * Gives each local endpoint its own association and moves datagrams through it. send() finds or
 * creates one and queues datagrams until open() has finished the SOCKS exchange and flushed them;
 * from then on send() writes directly and waitReply() carries answers back. Pending handlers share
 * ownership of the association, so it outlives its map entry, and `ended` tells them to stop.
 * Teardown goes through end(), whatever the cause.
 */
#include "tun2socks/udp_relay.h"

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tun2socks/close_with_reset.h"
#include "tun2socks/log.h"
#include "tun2socks/socks5.h"

namespace nuo::tun2socks {

using asio::ip::tcp;
using asio::ip::udp;

struct UdpRelay::Assoc {
    Assoc(asio::io_context& io, Endpoint a) : app(a), control(io), socket(io) {}
    Endpoint app;
    tcp::socket control;
    udp::socket socket;
    bool ready = false, ended = false;
    bool dns = true;  // every datagram so far went to port 53
    std::vector<std::vector<uint8_t>> queued;  // whole datagrams with their SOCKS header
    std::chrono::steady_clock::time_point lastUsed = std::chrono::steady_clock::now();
    uint8_t controlByte = 0;
};

namespace {
// With 20 bytes of IPv4 header, 8 of UDP and 10 of SOCKS this is 18, so the payload starts at 28,
// just where the two headers written later end.
constexpr size_t kReplyOffset = kIpv4HeaderLen + kUdpHeaderLen - socks5::kUdpHeaderLen;
}

UdpRelay::UdpRelay(asio::io_context& io, tcp::endpoint proxy, Counters& counters, WritePacket write)
    : io_(io), proxy_(std::move(proxy)), counters_(counters), write_(std::move(write)) {}

UdpRelay::~UdpRelay() { closeAll(); }

void UdpRelay::closeAll() {
    while (!assocs_.empty()) end(assocs_.oldest().second);
}

void UdpRelay::send(const Packet& p) {
    const Endpoint from = p.source(), to = p.destination();
    std::shared_ptr<Assoc>* found = assocs_.use(from);
    if (!found) {
        if (assocs_.size() >= kMaxAssociations) end(assocs_.oldest().second);
        auto a = std::make_shared<Assoc>(io_, from);
        found = &assocs_.insert(from, a);
        ++counters_.udpAssociations;
        asio::co_spawn(io_, open(a), asio::detached);
    }
    Assoc& a = **found;
    a.lastUsed = std::chrono::steady_clock::now();
    // One datagram to another port clears this for good, and the longer idle limit applies from
    // then on.
    a.dns = a.dns && to.port == 53;
    std::array<uint8_t, socks5::kUdpHeaderLen> header;
    socks5::writeUdpHeader(header.data(), to);
    auto payload = p.udpPayload();
    if (!a.ready) {
        if (a.queued.size() >= kMaxQueued) {
            ++counters_.udpDropped;
            return;
        }
        // Copied, since the queued datagram must outlast the caller's packet.
        std::vector<uint8_t> d(header.begin(), header.end());
        d.insert(d.end(), payload.begin(), payload.end());
        a.queued.push_back(std::move(d));
        return;
    }
    // Header and payload leave as one datagram, without copying the payload behind the header.
    std::array<asio::const_buffer, 2> parts = {asio::buffer(header), asio::buffer(payload.data(), payload.size())};
    std::error_code ec;
    // The socket is non-blocking, so a full send buffer also shows up as an error: the datagram is
    // dropped and the association stays.
    a.socket.send(parts, 0, ec);
    if (ec) {
        ++counters_.udpDropped;
    } else {
        counters_.udpBytesUp += payload.size();
    }
}

asio::awaitable<void> UdpRelay::open(std::shared_ptr<Assoc> a) {
    Endpoint relay;
    std::error_code ec = co_await socks5::request(a->control, proxy_, socks5::kUdpAssociate, {0, 0}, relay);
    // The association may have been evicted or closed during the exchange. Its sockets are then
    // already closed, and opening one again would leave it outside the map.
    if (a->ended) co_return;
    if (!ec) {
        // A proxy that names no address means its own.
        udp::endpoint to(relay.addr ? asio::ip::address_v4(relay.addr) : proxy_.address().to_v4(), relay.port);
        a->socket.open(udp::v4(), ec);
        // Connecting lets send() go without an address and makes the kernel discard datagrams from
        // other senders.
        if (!ec) a->socket.connect(to, ec);
        if (!ec) a->socket.non_blocking(true, ec);
    }
    if (ec) {
        log(LogLevel::warn, [&] { return "UDP association failed: " + ec.message(); });
        // Counted before end(), as these datagrams will not be sent.
        counters_.udpDropped += a->queued.size();
        end(a);
        co_return;
    }
    a->ready = true;
    for (const auto& d : a->queued) {
        a->socket.send(asio::buffer(d), 0, ec);
        if (ec) {
            ++counters_.udpDropped;
        } else {
            counters_.udpBytesUp += d.size() - socks5::kUdpHeaderLen;
        }
    }
    a->queued.clear();
    a->queued.shrink_to_fit();
    waitReply(a);
    // The association lives as long as the proxy keeps the control connection.
    a->control.async_read_some(asio::buffer(&a->controlByte, 1), [this, a](std::error_code, size_t) {
        // Even a byte from the proxy ends the association, as an error or close does. Closing the
        // socket in end() also completes this read, and the flag then stops it.
        if (!a->ended) end(a);
    });
}

void UdpRelay::waitReply(std::shared_ptr<Assoc> a) {
    // Waits for readiness without lending out a buffer, which is why one buffer can serve all
    // associations.
    a->socket.async_wait(udp::socket::wait_read, [this, a](std::error_code ec) {
        if (ec || a->ended) return;
        while (true) {
            std::span<uint8_t> room(buffer_.data() + kReplyOffset, buffer_.size() - kReplyOffset);
            size_t n = a->socket.receive(asio::buffer(room.data(), room.size()), 0, ec);
            if (ec) break;
            auto from = socks5::readUdpHeader({room.data(), n});
            // A malformed datagram or a fragment costs only itself; the loop goes on to the next.
            if (!from) {
                ++counters_.udpDropped;
                continue;
            }
            a->lastUsed = std::chrono::steady_clock::now();
            // `lastUsed` serves sweep(), while this call moves the entry away from eviction.
            assocs_.use(a->app);
            counters_.udpBytesDown += n - socks5::kUdpHeaderLen;
            // The sender has been parsed out, so the SOCKS header can be overwritten. For n = 110
            // the payload is 100 bytes and stays where it is.
            size_t size = writeUdpHeaders(buffer_.data(), *from, a->app, n - socks5::kUdpHeaderLen, ipId_++);
            write_({buffer_.data(), size});
        }
        // An empty socket is the normal way out of the loop, and the wait is armed again. Other
        // errors end the association, and the application's next datagram opens a new one.
        if (ec == asio::error::would_block) {
            waitReply(a);
        } else {
            end(a);
        }
    });
}

void UdpRelay::end(const std::shared_ptr<Assoc>& a) {
    if (a->ended) return;
    // Set before the sockets close, so that handlers completing because of it find the association
    // ended.
    a->ended = true;
    std::error_code ec;
    closeWithReset(a->control);
    a->socket.close(ec);
    const Endpoint key = a->app;
    auto keep = a;  // `a` may be the map's own pointer
    assocs_.erase(key);
}

void UdpRelay::sweep(std::chrono::steady_clock::time_point now) {
    // Collected first, because end() erases from the map; the shared pointers keep the entries
    // alive meanwhile.
    std::vector<std::shared_ptr<Assoc>> idle;
    for (auto& [key, a] : assocs_) {
        if (now - a->lastUsed >= (a->dns ? kDnsIdle : kIdle)) idle.push_back(a);
    }
    for (auto& a : idle) end(a);
}

}  // namespace nuo::tun2socks
