#pragma once
// The kill switch on the Windows Filtering Platform: one dynamic engine session for the life of
// the process (Windows removes its sublayer and filters when the process ends by any path), one
// sublayer of our own, the per-connection permits of the two programs and the blocking set.
// While the process runs, filters are removed by deleting them with their sublayer and adding the
// sublayer again empty.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vpn/windows/syscalls.h"

namespace nuo::vpn::win {

inline constexpr std::u16string_view kSessionName = u"NUO VPN";
inline constexpr std::u16string_view kSubLayerName = u"NUO VPN SubLayer";
inline constexpr std::u16string_view kSubLayerDescription = u"NUO VPN firewall rules isolation";
inline constexpr uint16_t kSubLayerWeight = 15;

class KillSwitch {
public:
    explicit KillSwitch(std::shared_ptr<const SystemCalls> sys) : sys_(std::move(sys)) {}

    // The session, opened once (with the sublayer added under the lock).
    // Errors: "FwpmEngineOpen0 failed: 0x%x"; the next call tries again.
    Result<EngineHandle> ensureEngine();
    // wfpAddFirewallRules: the four permits of the two programs in one transaction. Best effort.
    void addFirewallRules(std::string_view xrayPath, std::string_view tunExePath);
    // wfpEnableKillSwitch: one transaction replaces every filter of ours with the programs'
    // permits and the blocking set. tunLuid is the TUN adapter's interface, whose traffic is
    // permitted (none: that permit is left out).
    // Errors: "WFP engine: %w", "FwpmTransactionBegin0: 0x%x", "FwpmTransactionCommit0: 0x%x".
    Error enable(std::string_view serverIP, std::string_view xrayPath, std::string_view tunExePath,
                 std::optional<uint64_t> tunLuid);
    // wfpDisableKillSwitch: nothing before the session exists; otherwise every filter of ours
    // goes, permits included.
    void disable();
    // wfpCleanup: as disable; before the session exists, a separate non-dynamic session removes a
    // sublayer an earlier process left.
    void cleanup();
    // The filters of our sublayer, one a line, through the session or, before it exists, a
    // separate one. Errors: "FwpmEngineOpen0 failed: 0x%x", "FwpmFilterEnum0 failed: 0x%x".
    Result<std::string> describe();

private:
    EngineHandle engine();
    void ensureSubLayer(EngineHandle h);
    void deleteFilters(EngineHandle h);  // every filter of our sublayer
    void emptySubLayer(EngineHandle h);  // its filters, then the sublayer itself
    void addProgramPermits(EngineHandle h, std::string_view xrayPath, std::string_view tunExePath);

    void addBlockAllRule(EngineHandle h, std::u16string_view name, const Guid& layer, uint8_t weight);
    void addIPAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer, std::string_view ip, uint8_t weight);
    void addLocalIPAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer, std::string_view ip,
                             uint8_t weight);
    void addSubnetAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer, std::string_view ip,
                            uint8_t weight, std::string_view mask);
    void addPortProtocolAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer, uint8_t protocol,
                                  uint16_t port, uint8_t weight);
    void addIPPortAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer, std::string_view ip,
                            uint8_t protocol, uint16_t port, uint8_t weight);
    void addAppAllowRuleWeighted(EngineHandle h, std::string_view path, std::u16string_view name, const Guid& layer,
                                 uint8_t weight);
    void addInterfaceAllowRule(EngineHandle h, std::u16string_view name, const Guid& layer, uint64_t luid,
                               uint8_t weight);
    void addV6SubnetAllowRule(EngineHandle h, std::u16string_view name, const V6AddrMask& net, uint8_t weight);
    void add(EngineHandle h, std::u16string_view name, const Guid& layer, uint8_t weight, Action action,
             std::vector<FilterCondition> conditions);

    std::shared_ptr<const SystemCalls> sys_;
    std::mutex engineMu_;
    EngineHandle engine_ = nullptr;  // never closed: the session ends with the process
};

}  // namespace nuo::vpn::win
