#pragma once
// The record the tunnel service keeps beside its kill-switch table, which outlives the service:
// "a block is held, for this server". It is written before the firewall is given a blocking
// policy and removed after it was given one without a block, so that a service started after a
// crash finds the block it held and takes it up again. The file, owner-only:
//   nuo-vpn held block 1
//   server 203.0.113.10        (only when the block lets a server through)
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nuo::vpn::linuxsys {

// Its name in the service's state directory.
inline constexpr std::string_view kHeldBlockRecordName = "held-block";

struct HeldBlockRecord {
    std::string server;    // the IPv4 address the block lets through; empty: none
    bool damaged = false;  // a file that is not a record: taken as a block with no server (the safer side)
    bool operator==(const HeldBlockRecord&) const = default;
};

std::string formatBlockRecord(std::string_view server);
// Strict: exactly what formatBlockRecord writes, the server a dotted IPv4 address in its plain
// form. Anything else is a damaged record.
HeldBlockRecord parseBlockRecord(std::string_view text);

// None when there is no record; one that is there but cannot be read counts as damaged.
std::optional<HeldBlockRecord> readBlockRecord(const std::filesystem::path& path);
// Takes the place of an earlier record through a new file and a rename, so that a crash leaves
// the old record or the new one, never part of one. Errors: "open <path>: <reason>",
// "write <path>: <reason>", "rename <path>: <reason>".
Error writeBlockRecord(const std::filesystem::path& path, std::string_view server);
// None when there was no record. Errors: "remove <path>: <reason>".
Error removeBlockRecord(const std::filesystem::path& path);

}  // namespace nuo::vpn::linuxsys
