#include "vpn/linux/killswitch.h"

#include <nftables/libnftables.h>

#include <mutex>

#include "vpn/linux/addr.h"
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

std::string rule(std::string_view chain, std::string_view match, std::string_view comment) {
    return "add rule " + tableRef() + " " + std::string(chain) + " " + std::string(match) + " comment \"" +
           std::string(comment) + "\"\n";
}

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

std::string firewallRulesScript(gid_t tunnelGroup) {
    const std::string skgid = "meta skgid " + std::to_string(tunnelGroup) + " accept";
    return rule("output", skgid, "NUO VPN Xray Out") + rule("input", skgid, "NUO VPN Xray In") +
           rule("output", skgid, "NUO VPN TUN Out") + rule("input", skgid, "NUO VPN TUN In");
}

std::string killSwitchScript(std::string_view serverIP, gid_t tunnelGroup, std::string_view tunAdapter) {
    const std::string skgid = "meta skgid " + std::to_string(tunnelGroup) + " accept";
    std::string s;
    if (auto server = parseIPv4(serverIP)) {
        s += rule("output", "ip daddr " + formatIPv4(*server) + " accept", "NUO KS Allow VPN Server");
    }
    s += rule("output", "oifname \"lo\" accept", "NUO KS Allow Localhost Out");
    s += rule("input", "iifname \"lo\" accept", "NUO KS Allow Localhost In");
    s += rule("output", "udp dport 67 accept", "NUO KS Allow DHCP 67");
    s += rule("output", "udp dport 68 accept", "NUO KS Allow DHCP 68");
    s += rule("output", "ip daddr 1.1.1.1 udp dport 53 accept", "NUO KS Allow DNS CF");
    s += rule("output", "ip daddr 8.8.8.8 udp dport 53 accept", "NUO KS Allow DNS Google");
    s += rule("output", skgid, "NUO KS Allow Xray");
    s += rule("output", skgid, "NUO KS Allow TUN");
    s += rule("output", "ip daddr 192.168.0.0/16 accept", "NUO KS Allow LAN 192");
    s += rule("output", "ip daddr 10.0.0.0/8 accept", "NUO KS Allow LAN 10");
    s += rule("output", "ip daddr 172.16.0.0/12 accept", "NUO KS Allow LAN 172");
    // Without it the block would stop the tunnel itself: what enters the adapter leaves through Xray.
    s += rule("output", "oifname \"" + std::string(tunAdapter) + "\" accept", "NUO KS Allow TUN Adapter");
    // Connections that others opened to us are not blocked, only our own outbound ones.
    s += rule("output", "ct direction reply accept", "NUO KS Allow Inbound Replies");
    s += rule("output", "ip6 daddr fe80::/10 accept", "NUO KS Allow IPv6 Link-Local");
    s += rule("output", "ip6 daddr ff02::/16 accept", "NUO KS Allow IPv6 Link-Local Multicast");
    // Rejected, not dropped: a blocked program gets "connection refused" at once instead of
    // waiting out its timeout, as a blocked connect fails at once on Windows.
    s += rule("output", "meta nfproto ipv4 meta l4proto tcp reject with tcp reset", "NUO KS Block All Out");
    s += rule("output", "meta nfproto ipv4 reject with icmpx type admin-prohibited", "NUO KS Block All Out");
    s += rule("output", "meta nfproto ipv6 meta l4proto tcp reject with tcp reset", "NUO KS Block IPv6 Out");
    s += rule("output", "meta nfproto ipv6 reject with icmpx type admin-prohibited", "NUO KS Block IPv6 Out");
    return s;
}

void nftAddFirewallRules(gid_t tunnelGroup) {
    std::lock_guard lock(g_engineMu);
    nft_ctx* ctx = ensureContextLocked();
    if (ctx == nullptr) return;
    (void)runLocked(ctx, ensureTableScript() + firewallRulesScript(tunnelGroup));
}

Error nftEnableKillSwitch(std::string_view serverIP, gid_t tunnelGroup, std::string_view tunAdapter) {
    std::lock_guard lock(g_engineMu);
    nft_ctx* ctx = ensureContextLocked();
    if (ctx == nullptr) return wrap("nftables: ", Error("nft_ctx_new failed"));
    return runLocked(ctx, killSwitchResetScript() + firewallRulesScript(tunnelGroup) +
                              killSwitchScript(serverIP, tunnelGroup, tunAdapter));
}

void nftDisableKillSwitch() {
    std::lock_guard lock(g_engineMu);
    if (g_ctx == nullptr) return;
    (void)runLocked(g_ctx, killSwitchResetScript());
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
