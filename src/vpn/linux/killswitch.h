#pragma once
// The kill switch: one nftables table "inet nuo_vpn" with flags owner, so the kernel deletes it
// together with every rule when this process ends by any path. Made through one libnftables
// context that lives as long as the process (the table belongs to that context's socket).
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vpn/linux/nft_render.h"
#include "vpn/policy.h"

namespace nuo::vpn::linuxsys {

// The nft text that empties the table (deleted and made again with its two base chains).
std::string killSwitchResetScript();

// Replaces the whole table with the policy's rules in one batch, so a set held from a lost
// connection gives way to the new one without a moment unblocked, and applying twice leaves one
// set. An empty policy empties the table; nothing when this process never used nftables.
// Errors: "nftables: <cause>" (no context), "nftables commit: <text>" (the batch was refused, nothing
// applied).
Error nftApplyPolicy(const NetworkPolicy& policy, gid_t tunnelGroup, std::string_view tunAdapter);
// Empties the table, also before this process used nftables (a table left outside an owner
// context).
void nftCleanup();

// The table as `nft list table` prints it; a line saying so when there is none.
Result<std::string> nftListKillSwitch();

}  // namespace nuo::vpn::linuxsys
