/*
 * Moves packets between the adapter, the kernel's TCP and a SOCKS5 proxy. A packet read from the
 * adapter is parsed and goes to the UDP relay or to the NAT, which has it forwarded, dropped or
 * opened as a new flow. A new flow's proxy connection passes through three maps under one flow id:
 * connecting, ready once the proxy has agreed, and relaying once the listener has accepted the
 * kernel's side. The waits re-arm themselves until stop() sets the flag they check, and no locks
 * are taken, so everything must run on the io_context's thread.
 */
#include "tun2socks/engine.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tun2socks/close_with_reset.h"
#include "tun2socks/log.h"
#include "tun2socks/relay.h"
#include "tun2socks/socks5.h"

namespace nuo::tun2socks {

using asio::ip::tcp;

// The relay is built from the members proxy_ and counters_, not from the parameter, which has been
// moved from; both must stay declared ahead of udp_.
Engine::Engine(asio::io_context& io, TunDevice& tun, tcp::endpoint proxy)
    : io_(io),
      tun_(tun),
      proxy_(std::move(proxy)),
      tunStream_(io),
      listener_(io),
      timer_(io),
      nat_([this](uint64_t id, bool evicted) { flowRemoved(id, evicted); }),
      udp_(io, proxy_, counters_, [this](std::span<const uint8_t> p) { write(p); }) {}

int64_t Engine::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Error Engine::start() {
    std::error_code ec;
    // The listener takes only connections that arrive through the adapter, on any of its addresses.
    listener_.open(tcp::v4(), ec);
    if (!ec) {
        const std::string& name = tun_.name();
        // Done before bind and listen, so the socket is never open to connections from another
        // interface.
        if (setsockopt(listener_.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                       static_cast<socklen_t>(name.size())) != 0) {
            return Error(std::string("bind listener to ") + name + ": " + std::strerror(errno));
        }
        listener_.bind(tcp::endpoint(tcp::v4(), 0), ec);
    }
    if (!ec) listener_.listen(4096, ec);
    if (ec) return Error("listener: " + ec.message());
    // Binding to port 0 let the kernel choose, so the NAT can learn the port only now.
    nat_.setListenPort(listener_.local_endpoint().port());
    // The stream only waits for readiness; reads and writes go to the descriptor directly.
    tunStream_.assign(dup(tun_.fd()), ec);
    if (ec) return Error("adapter: " + ec.message());
    accept();
    waitPacket();
    tick();
    return {};
}

void Engine::stop() {
    // Set first, so that handlers and coroutines resumed by the closing below see it and leave
    // without arming another wait.
    stopped_ = true;
    std::error_code ec;
    tunStream_.close(ec);
    listener_.close(ec);
    timer_.cancel();
    udp_.closeAll();
    for (auto& [id, s] : connecting_) closeWithReset(*s);
    ready_.clear();
    for (auto& [id, relay] : relays_) {
        if (auto r = relay.lock()) r->abort();
    }
}

// Lets go of the proxy side of a flow that the NAT has dropped, whichever stage it had reached.
void Engine::flowRemoved(uint64_t flowId, bool evicted) {
    if (auto it = ready_.find(flowId); it != ready_.end()) {
        closeWithReset(it->second);
        ready_.erase(it);
    }
    // The entry stays in the map: closing makes the pending socket operation fail, and connect()
    // removes the entry when it resumes.
    if (auto it = connecting_.find(flowId); it != connecting_.end()) closeWithReset(*it->second);
    // Otherwise the relay ends by itself: a reset passed through, or both sides have closed.
    if (auto it = relays_.find(flowId); evicted && it != relays_.end()) {
        if (auto r = it->second.lock()) r->abort();
    }
}

// Works on a copy, so the live entry counts are filled in without touching the running counters.
Counters Engine::snapshot() const {
    Counters c = counters_;
    c.tcpFlowEntries = nat_.size();
    nat_.countStates(c);
    c.udpAssociationEntries = udp_.size();
    c.relays = relays_.size();
    return c;
}

void Engine::waitPacket() {
    tunStream_.async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
        if (ec || stopped_) return;
        readPackets();
        waitPacket();
    });
}

void Engine::readPackets() {
    const int64_t now = nowMs();
    const size_t skip = tun_.framed() ? kFrameHeaderSize : 0;
    // A bounded batch, so that sockets get their turn under a flood.
    for (int i = 0; i < 256; ++i) {
        // Room for 65536 bytes of packet, plus the header's 10 if the adapter puts one in front.
        ssize_t n = read(tun_.fd(), frame_.data(), frame_.size() - kFrameHeaderSize + skip);
        if (n <= 0) return;
        ++counters_.packetsIn;
        FrameHeader header;
        if (skip != 0) {
            // A frame shorter than its header has no packet behind it, and is counted as malformed
            // like a super-packet.
            if (static_cast<size_t>(n) < skip) header.carried = false;
            else header = readFrameHeader(std::span(frame_).first<kFrameHeaderSize>());
            if (!header.carried) {
                ++counters_.malformed;
                continue;
            }
        }
        handle({frame_.data() + skip, static_cast<size_t>(n) - skip}, header.unfinished, now);
    }
}

// Header and packet leave in one writev, because the adapter takes each write as one packet.
// Without framing the header part is skipped, so a 60-byte packet must report 60 bytes written,
// and 70 with framing. Anything else counts as a failure and is not retried.
void Engine::writeFramed(std::span<const uint8_t, kFrameHeaderSize> header, std::span<const uint8_t> packet) {
    iovec parts[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                      {const_cast<uint8_t*>(packet.data()), packet.size()}};
    const bool framed = tun_.framed();
    const ssize_t want = static_cast<ssize_t>(packet.size() + (framed ? header.size() : 0));
    if (::writev(tun_.fd(), framed ? parts : parts + 1, framed ? 2 : 1) == want) {
        ++counters_.packetsOut;
    } else {
        ++counters_.writeFailures;
    }
}

void Engine::write(std::span<const uint8_t> packet) { writeFramed(kFinishedFrameHeader, packet); }

void Engine::write(const Packet& packet) {
    std::array<uint8_t, kFrameHeaderSize> header;
    writeFrameHeader(header, packet);
    writeFramed(header, {packet.data(), packet.size()});
}

void Engine::refreshAdapter(int64_t now) {
    // Looks at most once a second. The starting value of half the lowest integer makes the first
    // check pass without overflowing the subtraction.
    if (now - adapterCheckedMs_ < 1000) return;
    adapterCheckedMs_ = now;
    if (auto a = tun_.address(); a && a->addr != nat_.adapterAddress()) {
        if (!nat_.setAdapter(a->addr, a->prefixLength)) {
            log(LogLevel::error, [] { return std::string("no spare address in the adapter's subnet"); });
        }
    }
}

void Engine::handle(std::span<uint8_t> bytes, std::optional<UnfinishedSum> unfinished, int64_t now) {
    Packet p;
    switch (p.parse(bytes, unfinished)) {
    case PacketKind::tcp:
        break;
    case PacketKind::udp:
        udp_.send(p);
        return;
    case PacketKind::ipv6:
        ++counters_.ipv6;
        return;
    case PacketKind::otherProtocol:
        ++counters_.otherProtocol;
        return;
    case PacketKind::fragment:
        ++counters_.fragments;
        return;
    case PacketKind::malformed:
        ++counters_.malformed;
        log(LogLevel::debug, [&] { return "malformed packet of " + std::to_string(bytes.size()) + " bytes dropped"; });
        return;
    }
    // A SYN without ACK opens a connection, so a changed adapter address is picked up before the
    // NAT handles it; other segments do not pay for the check.
    if ((p.tcpFlags() & (kSyn | kAck)) == kSyn) refreshAdapter(now);
    TcpFlow* flow = nullptr;
    switch (nat_.handle(p, now, &flow)) {
    case TcpVerdict::forward:
        write(p);
        return;
    case TcpVerdict::drop:
        return;
    case TcpVerdict::newFlow:
        ++counters_.tcpFlows;
        // The id and target are passed by value: the flow may be removed while the coroutine
        // waits, so it looks the id up again instead of keeping the pointer.
        asio::co_spawn(io_, connect(flow->id, flow->key.target), asio::detached);
        return;
    }
}

asio::awaitable<void> Engine::connect(uint64_t flowId, Endpoint target) {
    // Shared with the deadline's handler, which may run after this coroutine has ended.
    auto s = std::make_shared<tcp::socket>(io_);
    asio::steady_timer deadline(io_, kConnectTimeout);
    // On expiry the socket is closed, which makes the request below fail; cancelling the timer
    // sets ec, and the handler then does nothing.
    deadline.async_wait([s](std::error_code ec) {
        if (!ec) closeWithReset(*s);
    });
    connecting_.emplace(flowId, s);
    Endpoint bound;
    std::error_code ec = co_await socks5::request(*s, proxy_, socks5::kConnect, target, bound);
    deadline.cancel();
    connecting_.erase(flowId);
    // The flow may have been removed, or the engine stopped, during the wait. Then nobody is left
    // to answer, so the socket is closed and no packet is made; only a failure of a flow that
    // still exists goes on to the refusal.
    if (ec || stopped_ || !nat_.find(flowId)) closeWithReset(*s);
    if (stopped_ || !nat_.find(flowId)) co_return;
    if (ec) {
        ++counters_.tcpRefused;
        log(LogLevel::info, [&] { return "connect to " + ipText(target.addr, target.port) + " failed: " + ec.message(); });
        // The NAT builds the packet in made_ and returns its length, which bounds the span
        // written.
        write({made_.data(), nat_.refused(flowId, made_.data())});
        co_return;
    }
    ready_.emplace(flowId, std::move(*s));
    // The kernel gets the connection's held SYN only now that the proxy has agreed, and the socket
    // waits in ready_ for accept() to pair it with the kernel's side.
    write({made_.data(), nat_.connected(flowId, made_.data(), nowMs())});
}

void Engine::accept() {
    listener_.async_accept([this](std::error_code ec, tcp::socket s) {
        if (stopped_) return;
        if (!ec) {
            tcp::endpoint peer = s.remote_endpoint(ec);
            std::optional<uint64_t> id;
            // The peer's address and port are what the NAT matches to a flow. A connection it does
            // not know, or one with no proxy socket ready, is reset.
            if (!ec) id = nat_.accepted({peer.address().to_v4().to_uint(), peer.port()});
            auto it = id ? ready_.find(*id) : ready_.end();
            if (it != ready_.end()) {
                s.set_option(tcp::no_delay(true), ec);
                const uint64_t flowId = *id;
                // The map keeps only a weak pointer, so it does not hold the relay alive; the end
                // callback removes the entry and, unless the engine has stopped, tells the NAT
                // when the relay ended.
                relays_[flowId] = Relay::start(std::move(s), std::move(it->second),
                                               {counters_.tcpBytesUp, counters_.tcpBytesDown}, [this, flowId] {
                                                   relays_.erase(flowId);
                                                   if (!stopped_) nat_.relayEnded(flowId, nowMs());
                                               });
                ready_.erase(it);
            } else {
                closeWithReset(s);
            }
        } else if (ec == asio::error::no_descriptors) {
            log(LogLevel::error, [&] { return "accept: " + ec.message(); });
        }
        // Armed again after a failed accept too, so one error does not end listening.
        accept();
    });
}

// Expires old NAT and UDP entries once a second, arming itself again until stop() cancels the
// timer.
void Engine::tick() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](std::error_code ec) {
        if (ec || stopped_) return;
        nat_.sweep(nowMs());
        udp_.sweep(std::chrono::steady_clock::now());
        tick();
    });
}

}  // namespace nuo::tun2socks
