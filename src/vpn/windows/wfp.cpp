#include "vpn/windows/wfp.h"

#include "common/format.h"
#include "common/utf8.h"
#include "vpn/netaddr.h"
#include "vpn/windows/ipv4.h"

namespace nuo::vpn::win {
namespace {

constexpr uint8_t kUdp = 17;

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

V6AddrMask v6(std::initializer_list<uint8_t> leading, uint8_t prefixLength) {
    V6AddrMask m;
    std::copy(leading.begin(), leading.end(), m.addr.begin());
    m.prefixLength = prefixLength;
    return m;
}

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

void KillSwitch::addBlockAllRule(EngineHandle h, std::u16string_view name, const Guid& layer, uint8_t weight) {
    add(h, name, layer, weight, Action::block, {});
}

void KillSwitch::addIPAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer, std::string_view ip,
                                uint8_t weight) {
    auto addr = parseIPv4(ip);
    if (!addr) return;
    add(h, name, layer, weight, Action::permit, {{kConditionIpRemoteAddress, hostOrder(*addr)}});
}

void KillSwitch::addLocalIPAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer,
                                     std::string_view ip, uint8_t weight) {
    auto addr = parseIPv4(ip);
    if (!addr) return;
    add(h, name, layer, weight, Action::permit, {{kConditionIpLocalAddress, hostOrder(*addr)}});
}

void KillSwitch::addSubnetAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer,
                                    std::string_view ip, uint8_t weight, std::string_view mask) {
    auto addr = parseIPv4(ip);
    auto bits = parseIPv4(mask);
    if (!addr || !bits) return;
    add(h, name, layer, weight, Action::permit,
        {{kConditionIpRemoteAddress, V4AddrMask{hostOrder(*addr), hostOrder(*bits)}}});
}

void KillSwitch::addPortProtocolAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer,
                                          uint8_t protocol, uint16_t port, uint8_t weight) {
    add(h, name, layer, weight, Action::permit,
        {{kConditionIpProtocol, protocol}, {kConditionIpRemotePort, port}});
}

void KillSwitch::addIPPortAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer,
                                    std::string_view ip, uint8_t protocol, uint16_t port, uint8_t weight) {
    auto addr = parseIPv4(ip);
    if (!addr) return;
    add(h, name, layer, weight, Action::permit,
        {{kConditionIpRemoteAddress, hostOrder(*addr)},
         {kConditionIpProtocol, protocol},
         {kConditionIpRemotePort, port}});
}

void KillSwitch::addAppAllowRuleWeighted(EngineHandle h, std::string_view path, std::u16string_view name,
                                         const Guid& layer, uint8_t weight) {
    AppIdBlob blob = nullptr;
    if (sys_->fwpmGetAppIdFromFileName0(utf8::toUtf16(path), blob) != kSuccess || blob == nullptr) return;
    add(h, name, layer, weight, Action::permit, {{kConditionAleAppId, blob}});
    sys_->fwpmFreeMemory0(blob);
}

void KillSwitch::addInterfaceAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer, uint64_t luid,
                                       uint8_t weight) {
    add(h, name, layer, weight, Action::permit, {{kConditionIpLocalInterface, InterfaceLuid{luid}}});
}

void KillSwitch::addV6SubnetAllowRule(EngineHandle h, std::u16string_view name, const V6AddrMask& net,
                                      uint8_t weight) {
    add(h, name, kLayerAleAuthConnectV6, weight, Action::permit, {{kConditionIpRemoteAddress, net}});
}

void KillSwitch::addFirewallRules(std::string_view xrayPath, std::string_view tunExePath) {
    auto h = ensureEngine();
    if (!h) return;
    Transaction txn(*sys_, *h);
    if (txn.begin() != kSuccess) return;
    addProgramPermits(*h, xrayPath, tunExePath);
    (void)txn.commit();
}

void KillSwitch::addProgramPermits(EngineHandle h, std::string_view xrayPath, std::string_view tunExePath) {
    addAppAllowRuleWeighted(h, xrayPath, u"NUO VPN Xray Out", kLayerAleAuthConnectV4, 5);
    addAppAllowRuleWeighted(h, xrayPath, u"NUO VPN Xray In", kLayerAleAuthRecvAcceptV4, 5);
    addAppAllowRuleWeighted(h, tunExePath, u"NUO VPN TUN Out", kLayerAleAuthConnectV4, 5);
    addAppAllowRuleWeighted(h, tunExePath, u"NUO VPN TUN In", kLayerAleAuthRecvAcceptV4, 5);
}

Error KillSwitch::enable(std::string_view serverIP, std::string_view xrayPath, std::string_view tunExePath,
                         std::optional<uint64_t> tunLuid) {
    auto engine = ensureEngine();
    if (!engine) return wrap("WFP engine: ", engine.error());
    const EngineHandle h = *engine;
    Transaction txn(*sys_, h);
    if (Status st = txn.begin()) return Error("FwpmTransactionBegin0: 0x" + hexLower(st));

    // Whatever the sublayer holds (a set kept from a lost connection, the programs' permits) is
    // replaced in the same transaction: no moment unblocked, and enabling twice leaves one set.
    deleteFilters(h);
    addProgramPermits(h, xrayPath, tunExePath);
    const Guid& connect = kLayerAleAuthConnectV4;
    addBlockAllRule(h, u"NUO KS Block All Out", connect, 1);
    if (isIPv4Address(serverIP)) addIPAllowRule(h, u"NUO KS Allow VPN Server", connect, serverIP, 10);
    addIPAllowRule(h, u"NUO KS Allow Localhost Out", connect, "127.0.0.1", 10);
    addLocalIPAllowRule(h, u"NUO KS Allow Localhost In", kLayerAleAuthRecvAcceptV4, "127.0.0.1", 10);
    addPortProtocolAllowRule(h, u"NUO KS Allow DHCP 67", connect, kUdp, 67, 8);
    addPortProtocolAllowRule(h, u"NUO KS Allow DHCP 68", connect, kUdp, 68, 8);
    addIPPortAllowRule(h, u"NUO KS Allow DNS CF", connect, "1.1.1.1", kUdp, 53, 8);
    addIPPortAllowRule(h, u"NUO KS Allow DNS Google", connect, "8.8.8.8", kUdp, 53, 8);
    addAppAllowRuleWeighted(h, xrayPath, u"NUO KS Allow Xray", connect, 10);
    addAppAllowRuleWeighted(h, tunExePath, u"NUO KS Allow TUN", connect, 10);
    addSubnetAllowRule(h, u"NUO KS Allow LAN 192", connect, "192.168.0.0", 8, "255.255.0.0");
    addSubnetAllowRule(h, u"NUO KS Allow LAN 10", connect, "10.0.0.0", 8, "255.0.0.0");
    addSubnetAllowRule(h, u"NUO KS Allow LAN 172", connect, "172.16.0.0", 8, "255.240.0.0");
    // Without it the block would stop the tunnel itself: what programs send into the adapter
    // leaves through Xray, whose own connections are permitted above.
    if (tunLuid) addInterfaceAllowRule(h, u"NUO KS Allow TUN Adapter", connect, *tunLuid, 10);
    // IPv6 is not routed into the tunnel, so while the switch is on it may not leave at all,
    // except on the machine itself and its links; the two programs may still use it.
    addBlockAllRule(h, u"NUO KS Block IPv6 Out", kLayerAleAuthConnectV6, 1);
    addV6SubnetAllowRule(h, u"NUO KS Allow IPv6 Loopback", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128), 10);
    addV6SubnetAllowRule(h, u"NUO KS Allow IPv6 Link-Local", v6({0xfe, 0x80}, 10), 8);
    addV6SubnetAllowRule(h, u"NUO KS Allow IPv6 Link-Local Multicast", v6({0xff, 0x02}, 16), 8);
    addAppAllowRuleWeighted(h, xrayPath, u"NUO KS Allow Xray IPv6", kLayerAleAuthConnectV6, 10);
    addAppAllowRuleWeighted(h, tunExePath, u"NUO KS Allow TUN IPv6", kLayerAleAuthConnectV6, 10);

    if (Status st = txn.commit()) return Error("FwpmTransactionCommit0: 0x" + hexLower(st));
    return {};
}

void KillSwitch::disable() {
    const EngineHandle h = engine();
    if (h == nullptr) return;
    emptySubLayer(h);
    ensureSubLayer(h);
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
