#include "vpn/windows/wfp.h"

#include <utility>

#include "common/format.h"
#include "common/overloaded.h"
#include "common/utf8.h"

namespace nuo::vpn::win {
namespace {

// Aborts the open transaction on every way out that has not committed.
class Transaction {
public:
    Transaction(const SystemCalls& sys, EngineHandle h) : sys_(sys), h_(h) {}
    ~Transaction() {
        if (open_) (void)sys_.fwpmTransactionAbort0(h_);
    }
    Status begin() {
        const Status st = sys_.fwpmTransactionBegin0(h_);
        open_ = st == kSuccess;
        return st;
    }
    Status commit() {
        const Status st = sys_.fwpmTransactionCommit0(h_);
        if (st == kSuccess) open_ = false;
        return st;
    }

private:
    const SystemCalls& sys_;
    EngineHandle h_;
    bool open_ = false;
};

}  // namespace

EngineHandle KillSwitch::engine() {
    std::lock_guard lock(engineMu_);
    return engine_;
}

Result<EngineHandle> KillSwitch::ensureEngine() {
    std::lock_guard lock(engineMu_);
    if (engine_ != nullptr) return engine_;
    EngineHandle h = nullptr;
    const Status st = sys_->fwpmEngineOpen0(Session{std::u16string(kSessionName), kSessionFlagDynamic}, h);
    if (st != kSuccess) return fail("FwpmEngineOpen0 failed: 0x" + hexLower(st));
    engine_ = h;
    ensureSubLayer(h);
    return h;
}

void KillSwitch::ensureSubLayer(EngineHandle h) {
    // An existing sublayer stays as it is.
    (void)sys_->fwpmSubLayerAdd0(h, SubLayer{kSubLayerKey, std::u16string(kSubLayerName),
                                            std::u16string(kSubLayerDescription), 0, kSubLayerWeight});
}

void KillSwitch::deleteFilters(EngineHandle h) {
    std::vector<uint64_t> ids;
    if (sys_->filtersInSubLayer(h, kSubLayerKey, ids) == kSuccess) {
        for (uint64_t id : ids) (void)sys_->fwpmFilterDeleteById0(h, id);
    }
}

void KillSwitch::emptySubLayer(EngineHandle h) {
    // The engine refuses to delete a sublayer that still holds filters.
    deleteFilters(h);
    (void)sys_->fwpmSubLayerDeleteByKey0(h, kSubLayerKey);
}

void KillSwitch::add(EngineHandle h, std::u16string_view name, const Guid& layer, uint8_t weight, Action action,
                     std::vector<FilterCondition> conditions) {
    (void)sys_->fwpmFilterAdd0(h, Filter{std::u16string(name), layer, kSubLayerKey, weight, action,
                                         std::move(conditions)});
}

namespace {

uint32_t v4Host(const IpNetwork& n) {
    return (uint32_t{n.bytes[0]} << 24) | (uint32_t{n.bytes[1]} << 16) | (uint32_t{n.bytes[2]} << 8) |
           uint32_t{n.bytes[3]};
}

// A host is compared as an address, a network with its mask.
ConditionValue addressValue(const IpNetwork& n) {
    if (n.family == IpFamily::v6) return V6AddrMask{n.bytes, n.prefixLength};
    if (n.prefixLength >= 32) return v4Host(n);
    const uint32_t mask = n.prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - n.prefixLength);
    return V4AddrMask{v4Host(n), mask};
}

// Forwarded traffic never reaches the ALE layers: Windows routes for others only with Internet
// Connection Sharing, whose NAT the sublayer does not see.
const Guid* layerOf(const PolicyRule& r) {
    switch (r.direction) {
        case Direction::out: return r.family == IpFamily::v4 ? &kLayerAleAuthConnectV4 : &kLayerAleAuthConnectV6;
        case Direction::in: return r.family == IpFamily::v4 ? &kLayerAleAuthRecvAcceptV4 : nullptr;  // no inbound IPv6 rules
        case Direction::forward: return nullptr;
    }
    return nullptr;
}

}  // namespace

void KillSwitch::addRule(EngineHandle h, const PolicyRule& r, const NetworkPolicy& policy,
                         std::optional<uint64_t> tunLuid) {
    const Guid* layer = layerOf(r);
    if (layer == nullptr) return;
    const Action action = r.verdict == Verdict::permit ? Action::permit : Action::block;
    const auto addWith = [&](std::vector<FilterCondition> conditions) {
        add(h, utf8::toUtf16(r.name), *layer, r.weight, action, std::move(conditions));
    };
    std::visit(
        Overloaded{
            [&](const AnyTraffic&) { addWith({}); },
            [&](const ProgramTraffic& p) {
                const std::string& path = p.program == TunnelProgram::xray ? policy.xrayPath : policy.tun2socksPath;
                AppIdBlob blob = nullptr;
                if (sys_->fwpmGetAppIdFromFileName0(utf8::toUtf16(path), blob) != kSuccess || blob == nullptr) return;
                addWith({{kConditionAleAppId, blob}});
                sys_->fwpmFreeMemory0(blob);
            },
            [&](const LoopbackTraffic&) {
                if (r.family == IpFamily::v6) {
                    addWith({{kConditionIpRemoteAddress, addressValue(IpNetwork::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                                     0, 0, 0, 1},
                                                                                    128))}});
                } else if (r.direction == Direction::out) {
                    addWith({{kConditionIpRemoteAddress, uint32_t{0x7F000001}}});
                } else {
                    addWith({{kConditionIpLocalAddress, uint32_t{0x7F000001}}});
                }
            },
            [&](const RemoteNetwork& n) { addWith({{kConditionIpRemoteAddress, addressValue(n.network)}}); },
            [&](const UdpPort& u) {
                std::vector<FilterCondition> c;
                if (u.address) c.push_back({kConditionIpRemoteAddress, addressValue(*u.address)});
                c.push_back({kConditionIpProtocol, uint8_t{17}});
                c.push_back({kConditionIpRemotePort, u.port});
                addWith(std::move(c));
            },
            [&](const TunnelAdapterTraffic&) {
                if (tunLuid) addWith({{kConditionIpLocalInterface, InterfaceLuid{*tunLuid}}});
            },
            // The connect layers authorise the connections we open; the replies to those others
            // opened never reach them, so there is nothing to permit.
            [&](const ReplyTraffic&) {},
            // One filter a protocol and port: the conditions of a filter must all hold.
            [&](const DnsTraffic& d) {
                for (const auto& [protocol, port] : {std::pair<uint8_t, uint16_t>{6, 53}, {17, 53}, {6, 853}}) {
                    addWith({{kConditionIpRemoteAddress, addressValue(d.network)},
                             {kConditionIpProtocol, protocol},
                             {kConditionIpRemotePort, port}});
                }
            },
        },
        r.match);
}

Error KillSwitch::apply(const NetworkPolicy& policy, std::optional<uint64_t> tunLuid) {
    // Before the session exists nothing of ours is in it.
    if (policy.empty() && engine() == nullptr) return {};
    auto engine = ensureEngine();
    if (!engine) return wrap("WFP engine: ", engine.error());
    const EngineHandle h = *engine;
    Transaction txn(*sys_, h);
    if (Status st = txn.begin()) return Error("FwpmTransactionBegin0: 0x" + hexLower(st));
    // Whatever the sublayer holds (a set kept from a lost connection, the programs' permits) is
    // replaced in the same transaction: no moment unblocked, and applying twice leaves one set.
    deleteFilters(h);
    for (const auto& rule : policy.rules) addRule(h, rule, policy, tunLuid);
    if (Status st = txn.commit()) return Error("FwpmTransactionCommit0: 0x" + hexLower(st));
    return {};
}

void KillSwitch::cleanup() {
    if (const EngineHandle h = engine()) {
        emptySubLayer(h);
        ensureSubLayer(h);
        return;
    }
    EngineHandle h = nullptr;
    if (sys_->fwpmEngineOpen0(std::nullopt, h) != kSuccess) return;
    emptySubLayer(h);
    (void)sys_->fwpmEngineClose0(h);
}

}  // namespace nuo::vpn::win
