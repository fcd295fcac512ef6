#pragma once
// Reads the packets that enter the adapter and carries them: TCP through the kernel's own TCP
// (TcpNat) and a SOCKS5 CONNECT per connection, UDP through UdpRelay. One thread: everything runs
// on the io_context's thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "common/error.h"
#include "tun2socks/counters.h"
#include "tun2socks/frame_header.h"
#include "tun2socks/relay.h"
#include "tun2socks/tcp_nat.h"
#include "tun2socks/tun_device.h"
#include "tun2socks/udp_relay.h"

namespace nuo::tun2socks {

class Engine {
public:
    // How long a SOCKS CONNECT may take before the application's connection is reset.
    static constexpr std::chrono::seconds kConnectTimeout{10};

    Engine(asio::io_context& io, TunDevice& tun, asio::ip::tcp::endpoint proxy);
    Error start();
    void stop();
    Counters snapshot() const;

private:
    void waitPacket();
    void readPackets();
    void handle(std::span<uint8_t> bytes, std::optional<UnfinishedSum> unfinished, int64_t nowMs);
    // A packet with all its checksums done; a packet as rewritten, with its checksum as it came.
    void write(std::span<const uint8_t> packet);
    void write(const Packet& packet);
    void writeFramed(std::span<const uint8_t, kFrameHeaderSize> header, std::span<const uint8_t> packet);
    void refreshAdapter(int64_t nowMs);
    asio::awaitable<void> connect(uint64_t flowId, Endpoint target);
    void accept();
    void tick();
    static int64_t nowMs();

    asio::io_context& io_;
    TunDevice& tun_;
    asio::ip::tcp::endpoint proxy_;
    asio::posix::stream_descriptor tunStream_;
    asio::ip::tcp::acceptor listener_;
    asio::steady_timer timer_;
    Counters counters_;
    TcpNat nat_;
    UdpRelay udp_;
    void flowRemoved(uint64_t flowId, bool evicted);

    // By flow id: SOCKS connections being made; those that stand, waiting for the listener to take
    // the kernel's side; and the relays.
    std::unordered_map<uint64_t, std::shared_ptr<asio::ip::tcp::socket>> connecting_;
    std::unordered_map<uint64_t, asio::ip::tcp::socket> ready_;
    std::unordered_map<uint64_t, std::weak_ptr<Relay>> relays_;
    int64_t adapterCheckedMs_ = INT64_MIN / 2;
    bool stopped_ = false;
    // One packet at a time, read and rewritten in place, after the virtio header if the adapter has one.
    std::array<uint8_t, kFrameHeaderSize + 65536> frame_{};
    std::array<uint8_t, 128> made_{};  // fits TcpFlow::syn      // packets this program makes (held SYNs, resets)
};

}  // namespace nuo::tun2socks
