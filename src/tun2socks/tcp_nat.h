#pragma once
// The TCP side of the "system stack": the kernel's own TCP carries every connection. A new
// connection's SYN from an application (S:s -> D:d) is held until the SOCKS server has connected
// to D:d; then it is rewritten to come from a spare address of the adapter's subnet (P:n) and go to
// this program's listener on the adapter (A:l), so the kernel accepts it; the listener's replies
// (A:l -> P:n) are rewritten back (D:d -> S:s). One flow entry per connection, keyed both ways.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tun2socks/counters.h"
#include "tun2socks/lru_map.h"
#include "tun2socks/packet.h"

namespace nuo::tun2socks {

struct EndpointHash {
    size_t operator()(const Endpoint& e) const noexcept {
        return std::hash<uint64_t>{}(static_cast<uint64_t>(e.addr) << 16 | e.port);
    }
};

struct FlowKey {
    Endpoint app, target;
    bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
    size_t operator()(const FlowKey& k) const noexcept {
        EndpointHash h;
        return h(k.app) * 0x9e3779b97f4a7c15ULL ^ h(k.target);
    }
};

struct TcpFlow {
    uint64_t id = 0;
    FlowKey key;
    Endpoint nat;  // spare address and port the kernel sees as the peer
    bool open = false;       // SYN handed to the kernel
    bool accepted = false;   // the listener took the connection
    bool appFin = false, kernelFin = false;
    int64_t closeAtMs = INT64_MAX;
    std::array<uint8_t, 80> syn{};  // the held SYN (IPv4 and TCP headers with options)
    uint8_t synSize = 0;
    uint32_t synSeq = 0;
};

enum class TcpVerdict {
    forward,   // rewritten in place: write it to the adapter
    newFlow,   // a SYN was held in a new flow: connect through SOCKS, then call `connected` or `refused`
    drop,      // nothing to do (retransmitted SYN of a held flow, packet of no flow, no address yet)
};

class TcpNat {
public:
    // How long a flow stays after both sides have sent FIN (for the last ACKs), after the relay has
    // ended, and how long an opened flow may wait for the listener to take it.
    static constexpr int64_t kFinLingerMs = 2000;
    static constexpr int64_t kRelayEndedMs = 10000;
    static constexpr int64_t kAcceptWithinMs = 30000;
    static constexpr uint16_t kFirstNatPort = 10000;
    static constexpr size_t kMaxSpareAddresses = 16;
    // A loop of non-blocking connects, each closed at once, makes flows that nothing ends but
    // their SOCKS connect; past this many the least recently used flow makes room.
    static constexpr size_t kMaxFlows = 4096;

    // Called with the id of every flow as it is removed; `evicted` when it went to make room for
    // a new one while it may still carry a connection.
    using OnRemove = std::function<void(uint64_t id, bool evicted)>;
    explicit TcpNat(OnRemove onRemove = {}) : onRemove_(std::move(onRemove)) {}

    // The adapter's address and prefix length; a change drops every flow. False when the subnet has
    // no spare address.
    bool setAdapter(uint32_t address, int prefixLength);
    bool hasAdapter() const { return !spares_.empty(); }
    uint32_t adapterAddress() const { return adapter_; }
    void setListenPort(uint16_t port) { listenPort_ = port; }

    // One TCP packet from the adapter; on `newFlow`, *flow is the new entry.
    TcpVerdict handle(Packet& p, int64_t nowMs, TcpFlow** flow = nullptr);

    // The SOCKS connection stands: the held SYN, rewritten for the listener, goes into `out`
    // (at least 80 bytes); returns its size.
    size_t connected(uint64_t id, uint8_t* out, int64_t nowMs);
    // The SOCKS connection failed: a reset answering the held SYN goes into `out` (at least 40
    // bytes) and the flow is removed. Returns the size, 0 if the flow is gone.
    size_t refused(uint64_t id, uint8_t* out);

    // The listener accepted the connection from `peer`; the flow's id, if it has one.
    std::optional<uint64_t> accepted(Endpoint peer);
    void relayEnded(uint64_t id, int64_t nowMs);
    // Removes flows whose time is up.
    void sweep(int64_t nowMs);

    size_t size() const { return byKey_.size(); }
    // The flow entries by what each waits for, into the counters' `flows…` fields.
    void countStates(Counters& c) const;
    const TcpFlow* find(uint64_t id) const;

private:
    std::optional<Endpoint> allocate();
    // A reset ends the flow; FINs from both sides start its last linger. `senderFin` is the
    // sending side's flag.
    void track(TcpFlow* f, uint8_t flags, bool& senderFin, int64_t nowMs);
    void remove(TcpFlow* f, bool evicted = false);
    TcpFlow* byId(uint64_t id) const;

    OnRemove onRemove_;
    uint32_t adapter_ = 0;
    uint16_t listenPort_ = 0;
    std::vector<uint32_t> spares_;
    uint64_t cursor_ = 0;  // next candidate in the (spare, port) space
    uint64_t nextId_ = 1;
    LruMap<FlowKey, std::unique_ptr<TcpFlow>, FlowKeyHash> byKey_;  // every packet of a flow uses it
    std::unordered_map<Endpoint, TcpFlow*, EndpointHash> byNat_;
    std::unordered_map<uint64_t, TcpFlow*> byId_;
};

}  // namespace nuo::tun2socks
