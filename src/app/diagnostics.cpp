/*
 * Turns the collected diagnostics into a ZIP held in memory and puts it on disk under a name that
 * was free. The archive is built first and passed on as a string, so a failed write under one name
 * can be repeated under the next without collecting anything again. The same point in time stamps
 * the archive, its summary and the file name.
 */
#include "app/diagnostics.h"

#include <cstdio>
#include <system_error>

#include "common/event_log.h"
#include "common/json_writer.h"
#include "common/scrub.h"
#include "common/zip_writer.h"
#include "config/redact.h"
#include "vpn/new_file.h"
#include "vpn/status.h"

namespace nuo::app {
namespace fs = std::filesystem;

namespace {

std::string summary(const DiagnosticsInput& in) {
    std::string s = "NUO VPN diagnostics\n";
    s += "Created: " + utcTimestamp(in.at) + "\n";
    s += "Version: " + in.version + "\n";
    s += "OS: " + in.os + "\n";
    s += "Kill switch (choice): " + std::string(in.killSwitchChoice ? "on" : "off") + "\n";
    s += "Tunnel status:\n" + json::marshalIndent(nlohmann::ordered_json(in.status)) + "\n";
    return s;
}

}  // namespace

std::string buildDiagnosticsArchive(const DiagnosticsInput& in) {
    ZipWriter zip(in.at);
    // The one way into the archive: going round this lambda would skip scrubSecrets. The result of
    // zip.add is dropped, so one refused member does not stop the rest.
    auto add = [&](std::string_view name, std::string_view content) { (void)zip.add(name, scrubSecrets(content)); };
    add("summary.txt", summary(in));
    // An empty log still gets a member, which tells the reader that it was empty and not
    // forgotten.
    add("nuo-vpn.log", in.appLog.empty() ? "(the log is empty)\n" : in.appLog);
    if (!in.tunnel.serviceLog.empty()) add("nuo-vpnd.log", in.tunnel.serviceLog);
    add("routes.txt", in.tunnel.routes);
    add("killswitch.txt", in.tunnel.killSwitch);
    if (!in.tunnel.state.empty()) add("tunnel-state.txt", in.tunnel.state);
    // Redaction comes first because it works on the settings as JSON; the general scrub then runs
    // over its output.
    add("settings.json", in.settingsFile ? config::redactSettingsJson(*in.settingsFile) : "no settings.json\n");
    add("xray-config.json", in.tunnel.xrayConfig);
    return zip.finish();
}

std::string diagnosticsFileName(std::chrono::system_clock::time_point at, int attempt) {
    const std::string t = utcTimestamp(at);  // 2026-12-15T10:17:25.123Z
    std::string name = "nuo-vpn-diagnostics-";
    // Pairs of offset and length into the timestamp; length 0 stands for the dash. The sample
    // above gives 2026, 12, 15, "-", 10, 17, 25, hence "20261215-101725".
    for (const auto& [from, count] : {std::pair{0, 4}, {5, 2}, {8, 2}, {10, 0}, {11, 2}, {14, 2}, {17, 2}}) {
        if (count == 0) name += '-';
        else name.append(t, static_cast<std::size_t>(from), static_cast<std::size_t>(count));
    }
    name += 'Z';
    if (attempt > 1) {
        name += '-';
        name += std::to_string(attempt);
    }
    name += ".zip";
    return name;
}

Result<fs::path> writeDiagnosticsFile(const fs::path& target, const std::string& archive,
                                      std::chrono::system_clock::time_point at) {
    std::error_code ec;
    // A path that does not exist is no directory either, so it is taken as the name of the file to
    // create.
    if (!fs::is_directory(target, ec)) {
        if (Error e = vpn::writeNewFile(target, archive)) return fail(e);
        return target;
    }
    Error last;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const fs::path file = target / diagnosticsFileName(at, attempt);
        // symlink_status does not follow links, so a dangling link also counts as a taken name.
        if (fs::exists(fs::symlink_status(file, ec))) continue;
        last = vpn::writeNewFile(file, archive);
        if (!last) return file;
    }
    // `last` is empty only when all 100 names were taken; otherwise the latest write error is
    // reported.
    return fail(last ? last : Error("no free file name for the diagnostics in " + target.string()));
}

}  // namespace nuo::app
