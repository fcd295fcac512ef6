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
#include "vpn/policy.h"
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
    // Errors: "FwpmEngineOpen0 failed: 0x<code>"; the next call tries again.
    Result<EngineHandle> ensureEngine();
    // Replaces every filter of ours with the policy's, in one transaction. tunLuid is the TUN
    // adapter's interface, whose traffic the policy may permit (none: that filter is left out).
    // An empty policy before the session exists does nothing.
    // A filter that cannot be made (a program whose identifier cannot be read, a refused filter)
    // is left out; the rest is committed.
    // Errors: "WFP engine: <cause>", "FwpmTransactionBegin0: 0x<code>", "FwpmTransactionCommit0: 0x<code>".
    Error apply(const NetworkPolicy& policy, std::optional<uint64_t> tunLuid);
    // wfpCleanup: every filter of ours goes with the sublayer, which comes back empty; before the
    // session exists, a separate non-dynamic session removes a sublayer an earlier process left.
    void cleanup();
    // The filters of our sublayer, one a line, through the session or, before it exists, a
    // separate one. Errors: "FwpmEngineOpen0 failed: 0x<code>", "FwpmFilterEnum0 failed: 0x<code>".
    Result<std::string> describe();

private:
    EngineHandle engine();
    void ensureSubLayer(EngineHandle h);
    void deleteFilters(EngineHandle h);  // every filter of our sublayer
    void emptySubLayer(EngineHandle h);  // its filters, then the sublayer itself
    void addRule(EngineHandle h, const PolicyRule& rule, const NetworkPolicy& policy,
                 std::optional<uint64_t> tunLuid);
    void add(EngineHandle h, std::u16string_view name, const Guid& layer, uint8_t weight, Action action,
             std::vector<FilterCondition> conditions);

    std::shared_ptr<const SystemCalls> sys_;
    std::mutex engineMu_;
    EngineHandle engine_ = nullptr;  // never closed: the session ends with the process
};

}  // namespace nuo::vpn::win
