// The tunnel manager's part of a diagnostics bundle.
#include <fstream>
#include <iterator>
#include <system_error>

#include "config/redact.h"
#include "vpn/manager.h"

namespace nuo::vpn {
namespace fs = std::filesystem;
namespace {

std::string describedOrWhy(Result<std::string> text, std::string_view what) {
    if (!text) return std::string(what) + " could not be read: " + text.error().text() + "\n";
    if (text->size() > kDiagnosticsPartMaxBytes) {
        text->resize(kDiagnosticsPartMaxBytes);
        *text += "\n[cut at " + std::to_string(kDiagnosticsPartMaxBytes) + " bytes]\n";
    }
    return std::move(*text);
}

// The configuration as the last connect wrote it; never through a link planted in the shared
// temporary directory, and only as much as a configuration can be.
std::string writtenXrayConfig(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path.parent_path(), ec)) || fs::is_symlink(fs::symlink_status(path, ec)) ||
        !fs::is_regular_file(fs::symlink_status(path, ec)))
        return "no Xray configuration has been written\n";
    std::ifstream in(path, std::ios::binary);
    std::string content;
    content.resize(kDiagnosticsPartMaxBytes);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    return config::redactXrayConfig(content);
}

}  // namespace

TunnelDiagnostics Manager::diagnostics() {
    TunnelDiagnostics d;
    d.routes = describedOrWhy(platform_->describeRoutes(), "The routes");
    d.killSwitch = describedOrWhy(platform_->describeKillSwitch(), "The kill switch's rules");
    d.xrayConfig = writtenXrayConfig(configPath());
    d.state = loop_.call([&] {
        return "state: " + describe(state_) + "\nfirewall policy:\n" + policyOnLoop().describe() +
               "changes held, oldest first:\n" + (conn_ ? conn_->undo.describe() : "nothing\n");
    });
    return d;
}

}  // namespace nuo::vpn
