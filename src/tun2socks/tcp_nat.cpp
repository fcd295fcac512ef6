/*
 * Steers each flow through its life: handle() holds a SYN, connected() or refused() settles it,
 * accepted() confirms the listener has it, and sweep() removes it once `closeAtMs` has passed.
 * byKey_ owns the entries and orders them by use, while byNat_ and byId_ hold plain pointers into
 * it, so entries leave through remove(), which clears all three. INT64_MAX in `closeAtMs` means no
 * deadline.
 */
#include "tun2socks/tcp_nat.h"

#include <algorithm>
#include <cstring>

namespace nuo::tun2socks {
namespace {
constexpr uint64_t kPortsPerSpare = 65536 - TcpNat::kFirstNatPort;
}

bool TcpNat::setAdapter(uint32_t address, int prefixLength) {
    if (address == adapter_ && !spares_.empty()) return true;
    while (!byKey_.empty()) remove(byKey_.oldest().second.get());
    adapter_ = address;
    // Clearing before the prefix check makes hasAdapter() false for an unusable subnet, so
    // handle() then holds no new SYN.
    spares_.clear();
    if (prefixLength < 1 || prefixLength > 30) return false;
    const uint32_t mask = ~0u << (32 - prefixLength);
    const uint32_t network = address & mask, broadcast = network | ~mask;
    // From the top of the subnet down, away from the low addresses gateways usually take.
    for (uint32_t a = broadcast - 1; a > network && spares_.size() < kMaxSpareAddresses; --a) {
        if (a != address) spares_.push_back(a);
    }
    return !spares_.empty();
}

std::optional<Endpoint> TcpNat::allocate() {
    const uint64_t space = spares_.size() * kPortsPerSpare;
    for (uint64_t tried = 0; tried < space; ++tried) {
        // The cursor carries on from the last call, so a port just freed is not handed out again
        // at once. With two spares, c = 55537 gives the second spare and port 10001. Without
        // spares the loop body, and so the division by zero, is never reached.
        const uint64_t c = cursor_++ % space;
        Endpoint e{spares_[c / kPortsPerSpare], static_cast<uint16_t>(kFirstNatPort + c % kPortsPerSpare)};
        if (!byNat_.contains(e)) return e;
    }
    return std::nullopt;
}

TcpVerdict TcpNat::handle(Packet& p, int64_t nowMs, TcpFlow** flow) {
    const Endpoint src = p.source(), dst = p.destination();
    const uint8_t flags = p.tcpFlags();
    if (hasAdapter() && src.addr == adapter_ && src.port == listenPort_) {
        auto it = byNat_.find(dst);
        if (it == byNat_.end()) return TcpVerdict::drop;
        TcpFlow* f = it->second;
        byKey_.use(f->key);
        p.setSource(f->key.target);
        p.setDestination(f->key.app);
        // Comes last because a reset frees `f`; the packet is already rewritten and is still
        // forwarded.
        track(f, flags, f->kernelFin, nowMs);
        return TcpVerdict::forward;
    }

    const FlowKey key{src, dst};
    std::unique_ptr<TcpFlow>* found = byKey_.use(key);
    // A new connection reusing the ports of one that has just closed.
    if (found && (flags & (kSyn | kAck)) == kSyn && (*found)->appFin && (*found)->kernelFin) {
        remove(found->get());
        found = nullptr;
    }
    if (!found) {
        // A flow starts with a plain SYN. The size test keeps the copy below within the 80 bytes
        // of `syn`.
        if ((flags & (kSyn | kAck | kRst)) != kSyn || !hasAdapter() || p.size() > TcpFlow{}.syn.size()) {
            return TcpVerdict::drop;
        }
        if (byKey_.size() >= kMaxFlows) remove(byKey_.oldest().second.get(), true);
        auto nat = allocate();
        if (!nat) return TcpVerdict::drop;
        auto f = std::make_unique<TcpFlow>();
        f->id = nextId_++;
        f->key = key;
        f->nat = *nat;
        // Written again later as a packet of our own, with its checksum done.
        p.finishChecksum();
        f->synSize = static_cast<uint8_t>(p.size());
        f->synSeq = p.tcpSeq();
        std::memcpy(f->syn.data(), p.data(), p.size());
        // Taken before the move: the other maps need the address after byKey_ owns the entry.
        TcpFlow* raw = f.get();
        byNat_.emplace(raw->nat, raw);
        byId_.emplace(raw->id, raw);
        byKey_.insert(key, std::move(f));
        if (flow) *flow = raw;
        return TcpVerdict::newFlow;
    }
    TcpFlow* f = found->get();
    if (!f->open) return TcpVerdict::drop;
    p.setSource(f->nat);
    p.setDestination({adapter_, listenPort_});
    track(f, flags, f->appFin, nowMs);
    return TcpVerdict::forward;
}

void TcpNat::track(TcpFlow* f, uint8_t flags, bool& senderFin, int64_t nowMs) {
    if (flags & kRst) {
        remove(f);
    } else if (flags & kFin) {
        senderFin = true;
        // The minimum can bring a deadline forward but not push it back. Second FIN at 5000 sets
        // 7000, and a repeated FIN at 6000 leaves it there.
        if (f->appFin && f->kernelFin) f->closeAtMs = std::min(f->closeAtMs, nowMs + kFinLingerMs);
    }
}

size_t TcpNat::connected(uint64_t id, uint8_t* out, int64_t nowMs) {
    TcpFlow* f = byId(id);
    // A second call for the same flow returns 0, so the held SYN is handed out once.
    if (!f || f->open) return 0;
    f->open = true;
    f->closeAtMs = nowMs + kAcceptWithinMs;
    std::memcpy(out, f->syn.data(), f->synSize);
    Packet p;
    p.parse({out, f->synSize});
    p.setSource(f->nat);
    p.setDestination({adapter_, listenPort_});
    return f->synSize;
}

size_t TcpNat::refused(uint64_t id, uint8_t* out) {
    TcpFlow* f = byId(id);
    if (!f) return 0;
    // A SYN takes up one sequence number, so a held SYN numbered 1000 is acknowledged with 1001;
    // the application would ignore a reset that does not acknowledge its SYN.
    size_t n = writeTcpControl(out, f->key.target, f->key.app, kRst | kAck, 0, f->synSeq + 1);
    remove(f);
    return n;
}

std::optional<uint64_t> TcpNat::accepted(Endpoint peer) {
    auto it = byNat_.find(peer);
    if (it == byNat_.end() || it->second->accepted) return std::nullopt;
    TcpFlow* f = it->second;
    f->accepted = true;
    // Lifts the deadline set by connected(), unless both FINs have already come and the short
    // linger must stand.
    if (!f->appFin || !f->kernelFin) f->closeAtMs = INT64_MAX;
    return f->id;
}

void TcpNat::relayEnded(uint64_t id, int64_t nowMs) {
    if (TcpFlow* f = byId(id)) f->closeAtMs = std::min(f->closeAtMs, nowMs + kRelayEndedMs);
}

void TcpNat::sweep(int64_t nowMs) {
    // Collected first, because remove() erases from the map being walked.
    std::vector<TcpFlow*> due;
    for (auto& [key, f] : byKey_) {
        if (f->closeAtMs <= nowMs) due.push_back(f.get());
    }
    for (TcpFlow* f : due) remove(f);
}

void TcpNat::countStates(Counters& c) const {
    for (const auto& [key, f] : byKey_) {
        if (!f->open) ++c.flowsConnecting;
        else if (!f->accepted) ++c.flowsUnaccepted;
        else if (f->closeAtMs == INT64_MAX) ++c.flowsRelaying;
        else ++c.flowsEnding;
    }
}

const TcpFlow* TcpNat::find(uint64_t id) const { return byId(id); }

TcpFlow* TcpNat::byId(uint64_t id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

// The id is copied because erasing from byKey_ frees the entry. The callback runs last, when
// find() no longer knows the id.
void TcpNat::remove(TcpFlow* f, bool evicted) {
    const uint64_t id = f->id;
    byNat_.erase(f->nat);
    byId_.erase(id);
    byKey_.erase(f->key);  // frees f
    if (onRemove_) onRemove_(id, evicted);
}

}  // namespace nuo::tun2socks
