// The application object's event log and its diagnostics bundle.
#include <fstream>

#include "app/app.h"
#include "app/build_settings.h"
#include "app/diagnostics.h"

namespace nuo::app {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSettingsMaxBytes = 1024 * 1024;

// Answers none when the file cannot be opened. The buffer is made at full size and then cut to
// gcount(), so a 300-byte file gives 300 bytes and one above the limit gives its first 1 MiB.
std::optional<std::string> readSettings(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content(kSettingsMaxBytes, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

}  // namespace

void App::logEvent(std::string_view text) {
    if (eventLog_) eventLog_->write(text);
}

Result<fs::path> App::saveDiagnostics(const fs::path& target) {
    DiagnosticsInput in;
    in.at = std::chrono::system_clock::now();
    in.version = std::string(settings::kVersion);
    in.os = osDescription();
    in.status = vpn_->Status();
    in.killSwitchChoice = store_->KillSwitch();
    in.tunnel = vpn_->diagnostics();
    // Read before this run logs its own outcome, so the bundle cannot hold the "diagnostics saved"
    // line that belongs to it.
    if (eventLog_) in.appLog = eventLog_->contents(vpn::kDiagnosticsLogMaxBytes);
    if (!services_.dataDir.empty()) in.settingsFile = readSettings(services_.dataDir / "settings.json");

    fs::path where = target;
    // An empty target falls back to Downloads, then to the data directory, which can be empty as
    // well.
    if (where.empty()) {
        auto downloads = downloadsDirectory();
        where = downloads ? *downloads : services_.dataDir;
    }
    if (where.empty()) return fail("diagnostics: no directory to write to");
    auto file = writeDiagnosticsFile(where, buildDiagnosticsArchive(in), in.at);
    if (!file) {
        logEvent("diagnostics failed: " + file.error().text());
        return fail(wrap("diagnostics: ", file.error()));
    }
    logEvent("diagnostics saved");
    return file;
}

Result<std::string> App::SaveDiagnostics() {
    auto file = saveDiagnostics({});
    if (!file) return fail(file.error());
    // u8string() gives UTF-8 on Windows too, where string() would use the system's code page; the
    // copy only turns char8_t into char.
    const std::u8string s = file->u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace nuo::app
