#pragma once
// The kill switch: one nftables table "inet nuo_vpn", made through one libnftables context that
// lives as long as the process. Whose the table is depends on who runs the tunnel:
//   - an in-process tunnel (a root program, the tests): the table has flags owner, so the kernel
//     deletes it with every rule when this process ends by any path (the context's socket owns it);
//   - the tunnel service: the table outlives the process, so that a crash, a kill or an upgrade
//     keeps the block; the service keeps a record of it and takes it up again at its next start.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vpn/linux/nft_render.h"
#include "vpn/policy.h"

namespace nuo::vpn::linuxsys {

enum class TableLifetime : uint8_t {
    process,        // flags owner: gone when this process ends
    beyondProcess,  // stays until deleted; deleted whenever it would be empty
};

// What may stand in the table's place before a change: none, the owned table this process made,
// or a table without an owner (left by a tunnel service that ended, or made by this one). The
// `add table` that lets the `delete table` after it always succeed must name the flags of the
// table found, since the kernel refuses to change them.
enum class TableFound : uint8_t { unowned, ownedByUs };

// The nft text that takes down the table found (nothing when there is none) and, for an owned
// table, makes it again empty with its three base chains.
std::string killSwitchResetScript(TableLifetime lifetime, TableFound found);

// Replaces the whole table with the policy's rules in one batch, so a set held from a lost
// connection gives way to the new one without a moment unblocked, and applying twice leaves one
// set. An empty policy empties the owned table and deletes the other kind; an owned table is not
// made for an empty policy when this process never used nftables. A table that another live
// process owns cannot be touched.
// Errors: "nftables: <cause>" (no context), "nftables commit: <text>" (the batch was refused,
// nothing applied).
Error nftApplyPolicy(const NetworkPolicy& policy, std::optional<uid_t> tunnelUser, std::string_view tunAdapter,
                     TableLifetime lifetime = TableLifetime::process);
// Empties the table as an empty policy does, also before this process used nftables (a table
// left by a tunnel service that ended).
void nftCleanup(TableLifetime lifetime = TableLifetime::process);

// The table as `nft list table` prints it; a line saying so when there is none.
Result<std::string> nftListKillSwitch();

}  // namespace nuo::vpn::linuxsys
