#include "vpn/linux/killswitch.h"

#include <nftables/libnftables.h>

#include <mutex>

#include "vpn/linux/process.h"

namespace nuo::vpn::linuxsys {
namespace {

// libnftables contexts are not thread-safe, so the lock covers each run; a run is one local
// netlink batch and never waits on the network.
std::mutex g_engineMu;
nft_ctx* g_ctx = nullptr;  // never freed: freeing it would drop an owned table
// The kind of table this process left at its last change, taken down first at the next one. At
// the start any table found is not ours: one another live process owns cannot be touched anyway,
// and one that an ended tunnel service left has no owner.
TableFound g_found = TableFound::unowned;

nft_ctx* ensureContextLocked() {
    if (g_ctx == nullptr) {
        // Its netlink socket comes without close-on-exec; a started program holding a copy would
        // keep the owned table alive after we end.
        closeOnExecWhatItOpens([] { g_ctx = nft_ctx_new(NFT_CTX_DEFAULT); });
        if (g_ctx != nullptr) {
            nft_ctx_buffer_output(g_ctx);
            nft_ctx_buffer_error(g_ctx);
        }
    }
    return g_ctx;
}

Error runLocked(nft_ctx* ctx, const std::string& script) {
    if (nft_run_cmd_from_buffer(ctx, script.c_str()) != 0) {
        std::string text = nft_ctx_get_error_buffer(ctx);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return Error("nftables commit: " + text);
    }
    return {};
}

std::string tableRef() { return "inet " + std::string(kKillSwitchTable); }

std::string tableFlags(bool owned) { return owned ? " { flags owner; }" : ""; }

// The table with its three base chains; an existing one stays as it is.
std::string ensureTableScript(TableLifetime lifetime) {
    const std::string t = tableRef();
    return "add table " + t + tableFlags(lifetime == TableLifetime::process) + "\n" + "add chain " + t +
           " output { type filter hook output priority filter; policy accept; }\n" + "add chain " + t +
           " input { type filter hook input priority filter; policy accept; }\n" + "add chain " + t +
           " forward { type filter hook forward priority filter; policy accept; }\n";
}

// The reset and then `rules`, in one batch: first as if the table found were the kind this process
// left, then, when the kernel refused that, as if it were the other kind (a table that changed
// hands meanwhile). A refused batch changes nothing; the first refusal is the one told.
Error replaceTableLocked(nft_ctx* ctx, TableLifetime lifetime, const std::string& rules) {
    auto script = [&](TableFound found) {
        std::string s = killSwitchResetScript(lifetime, found);
        if (!rules.empty() && lifetime == TableLifetime::beyondProcess) s += ensureTableScript(lifetime);
        return s + rules;
    };
    const TableFound other = g_found == TableFound::ownedByUs ? TableFound::unowned : TableFound::ownedByUs;
    if (Error err = runLocked(ctx, script(g_found))) {
        if (runLocked(ctx, script(other))) return err;
    }
    g_found = lifetime == TableLifetime::process ? TableFound::ownedByUs : TableFound::unowned;
    return {};
}

}  // namespace

std::string killSwitchResetScript(TableLifetime lifetime, TableFound found) {
    // The `add` makes the `delete` succeed when there is no table; both in one batch leave no trace.
    std::string s = "add table " + tableRef() + tableFlags(found == TableFound::ownedByUs) +
                    "\ndelete table " + tableRef() + "\n";
    // An owned table goes with the process anyway: it stays, empty. One that outlives the process
    // is not left behind empty.
    if (lifetime == TableLifetime::process) s += ensureTableScript(lifetime);
    return s;
}

Error nftApplyPolicy(const NetworkPolicy& policy, std::optional<uid_t> tunnelUser, std::string_view tunAdapter,
                     TableLifetime lifetime) {
    std::lock_guard lock(g_engineMu);
    if (policy.empty() && g_ctx == nullptr && lifetime == TableLifetime::process) return {};
    nft_ctx* ctx = ensureContextLocked();
    if (ctx == nullptr) return wrap("nftables: ", Error("nft_ctx_new failed"));
    const std::string rules =
        policy.empty() ? std::string() : renderNftRules(policy, tunnelUser, tunAdapter);
    return replaceTableLocked(ctx, lifetime, rules);
}

void nftCleanup(TableLifetime lifetime) {
    std::lock_guard lock(g_engineMu);
    nft_ctx* ctx = ensureContextLocked();
    if (ctx == nullptr) return;
    (void)replaceTableLocked(ctx, lifetime, {});
}

// ---- diagnostics ----
// Listing changes nothing, so a process that never made the table reads it through a context of
// its own, freed at once.
Result<std::string> nftListKillSwitch() {
    std::lock_guard lock(g_engineMu);
    nft_ctx* ctx = g_ctx;
    nft_ctx* own = nullptr;
    if (ctx == nullptr) {
        closeOnExecWhatItOpens([&] { own = nft_ctx_new(NFT_CTX_DEFAULT); });
        if (own == nullptr) return fail(wrap("nftables: ", Error("nft_ctx_new failed")));
        nft_ctx_buffer_output(own);
        nft_ctx_buffer_error(own);
        ctx = own;
    }
    const std::string cmd = "list table " + tableRef() + "\n";
    const bool ok = nft_run_cmd_from_buffer(ctx, cmd.c_str()) == 0;
    std::string text = ok ? nft_ctx_get_output_buffer(ctx) : nft_ctx_get_error_buffer(ctx);
    if (own != nullptr) nft_ctx_free(own);
    if (!ok) {
        if (text.find("No such file or directory") != std::string::npos)
            return "no kill-switch table (" + tableRef() + ") in this network namespace\n";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return fail("nftables list: " + text);
    }
    return text;
}

}  // namespace nuo::vpn::linuxsys
