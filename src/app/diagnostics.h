#pragma once
// The diagnostics bundle: one ZIP archive with what support needs to see and no secret. Members:
//   summary.txt        version, OS, time, the tunnel's status, the kill-switch choice
//   nuo-vpn.log        the program's event log (backup first)
//   nuo-vpnd.log       the tunnel service's log, when the tunnel is reached through it
//   routes.txt         the IPv4 routing table
//   killswitch.txt     the kill switch's rules
//   tunnel-state.txt   the tunnel's state, the firewall policy it asks for, the changes it holds
//   settings.json      the settings with token, device id, links and e-mail replaced
//   xray-config.json   the Xray configuration with user id, keys and short ids replaced
// Every member passes scrubSecrets on its way in, after the redaction of the two files.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "vpn/diagnostics.h"
#include "vpn/types.h"

namespace nuo::app {

struct DiagnosticsInput {
    std::chrono::system_clock::time_point at;
    std::string version;
    std::string os;
    vpn::VPNStatus status;
    bool killSwitchChoice = false;
    vpn::TunnelDiagnostics tunnel;
    std::string appLog;
    std::optional<std::string> settingsFile;  // the raw settings.json; none when it is missing
};

std::string buildDiagnosticsArchive(const DiagnosticsInput& in);

// "nuo-vpn-diagnostics-20261215-101725Z.zip"
std::string diagnosticsFileName(std::chrono::system_clock::time_point at, int attempt = 1);

// Writes the archive as a new file (never over an existing one, owner-only): into `target` when
// it is a directory, else as the file `target` names. In a directory the name carries the time;
// when a file of that name exists, "-2", "-3", ... is added. Answers the path written.
Result<std::filesystem::path> writeDiagnosticsFile(const std::filesystem::path& target, const std::string& archive,
                                                   std::chrono::system_clock::time_point at);

// This machine's system, e.g. "Linux 6.1.0-18-amd64 x86_64 (Debian GNU/Linux 12 (bookworm))".
std::string osDescription();
// The user's Downloads directory when there is one.
std::optional<std::filesystem::path> downloadsDirectory();

}  // namespace nuo::app
