#pragma once
// The kill switch: one nftables table "inet nuo_vpn" with flags owner, so the kernel deletes it
// together with every rule when this process ends by any path. Made through one libnftables
// context that lives as long as the process (the table belongs to that context's socket).
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nuo::vpn::linuxsys {

inline constexpr std::string_view kKillSwitchTable = "nuo_vpn";

// The nft texts, each applied as one atomic batch.
std::string killSwitchResetScript();
std::string firewallRulesScript(gid_t tunnelGroup);
// tunAdapter must be a plain interface name; a serverIP that is not IPv4 adds no server permit.
std::string killSwitchScript(std::string_view serverIP, gid_t tunnelGroup, std::string_view tunAdapter);

// Per-connection permits for the two programs, identified by their group id. Best effort.
void nftAddFirewallRules(gid_t tunnelGroup);
// Replaces the whole table with the programs' permits and the blocking set, so a set held from a
// lost connection gives way to the new one without a moment unblocked, and enabling twice leaves
// one set. Errors: "nftables: %w" (no context), "nftables commit: %s" (the batch was refused,
// nothing applied).
Error nftEnableKillSwitch(std::string_view serverIP, gid_t tunnelGroup, std::string_view tunAdapter);
// Deletes the table and makes it again empty; nothing when this process never used nftables.
void nftDisableKillSwitch();
// As disabling, also before this process used nftables (a table left outside an owner context).
void nftCleanup();

// The table as `nft list table` prints it; a line saying so when there is none.
Result<std::string> nftListKillSwitch();

}  // namespace nuo::vpn::linuxsys
