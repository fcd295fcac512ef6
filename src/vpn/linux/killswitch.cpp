#include "vpn/linux/killswitch.h"

#include <nftables/libnftables.h>

#include <mutex>

#include "vpn/linux/process.h"

namespace nuo::vpn::linuxsys {
namespace {

// libnftables contexts are not thread-safe, so the lock covers each run; a run is one local
// netlink batch and never waits on the network.
std::mutex g_engineMu;
nft_ctx* g_ctx = nullptr;  // never freed: freeing it would drop the owned table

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

// The table with its two base chains; an existing one stays as it is.
std::string ensureTableScript() {
    const std::string t = tableRef();
    return "add table " + t + " { flags owner; }\n" + "add chain " + t +
           " output { type filter hook output priority filter; policy accept; }\n" + "add chain " + t +
           " input { type filter hook input priority filter; policy accept; }\n";
}

}  // namespace

std::string killSwitchResetScript() {
    return "add table " + tableRef() + " { flags owner; }\ndelete table " + tableRef() + "\n" + ensureTableScript();
}

Error nftApplyPolicy(const NetworkPolicy& policy, gid_t tunnelGroup, std::string_view tunAdapter) {
    std::lock_guard lock(g_engineMu);
    if (policy.empty() && g_ctx == nullptr) return {};
    nft_ctx* ctx = ensureContextLocked();
    if (ctx == nullptr) return wrap("nftables: ", Error("nft_ctx_new failed"));
    return runLocked(ctx, killSwitchResetScript() + renderNftRules(policy, tunnelGroup, tunAdapter));
}

void nftCleanup() {
    std::lock_guard lock(g_engineMu);
    nft_ctx* ctx = ensureContextLocked();
    if (ctx == nullptr) return;
    (void)runLocked(ctx, killSwitchResetScript());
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
