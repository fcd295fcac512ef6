// nuo-vpn-tool: diagnostics for users and support.
//   nuo-vpn-tool parse-link LINK         the parsed link as JSON
//   nuo-vpn-tool xray-config LINK PORT   the Xray configuration written for the link
//   nuo-vpn-tool diagnose [OUTPUT]       the diagnostics bundle (a ZIP archive without secrets)
//                                        into OUTPUT (a directory, or a new file's name), else
//                                        into the Downloads directory or the data directory
//   nuo-vpn-tool selftest LINK [--report FILE]
//                                        connects to LINK with the kill switch on, checks what
//                                        was made, the traffic, a drop and the disconnect, and
//                                        prints the table of steps (FILE: the same as JSON); exit
//                                        code 0 only when every step passed
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json_writer.h"
#include "config/vless.h"
#include "main/selftest_command.h"
#include "main/tool_stdout.h"

namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  nuo-vpn-tool parse-link LINK\n"
    "  nuo-vpn-tool xray-config LINK PORT\n"
    "  nuo-vpn-tool diagnose [OUTPUT]\n"
    "  nuo-vpn-tool selftest LINK [--report FILE]\n";

int usage() {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
}

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int failWith(const nuo::Error& err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    nuo::tool::setBinaryStdout();

    if (command == "parse-link" && argc == 3) {
        auto cfg = nuo::config::ParseVlessLink(argv[2]);
        if (!cfg) return failWith(cfg.error());
        writeOut(nuo::json::marshalIndent(nlohmann::ordered_json(*cfg)));
        writeOut("\n");
        return 0;
    }
    if (command == "xray-config" && argc == 4) {
        const std::string_view portText = argv[3];
        std::int64_t port = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc{} || end != portText.data() + portText.size() || port < 1 || port > 65535) {
            std::fprintf(stderr, "invalid SOCKS port: %s\n", argv[3]);
            return 2;
        }
        auto cfg = nuo::config::ParseVlessLink(argv[2]);
        if (!cfg) return failWith(cfg.error());
        auto doc = cfg->ToXrayJSON(port);
        if (!doc) return failWith(doc.error());
        writeOut(*doc);
        return 0;
    }
    if (command == "diagnose" && argc <= 3) {
        // The same application object the window program builds, so the bundle is the same; as
        // root too it describes the tunnel service's connection when the service runs.
        nuo::app::NewAppOptions options;
        options.tunnelServiceWhenRunning = true;
        auto app = nuo::app::NewApp(std::move(options));
        auto file = app->saveDiagnostics(argc == 3 ? std::filesystem::path(argv[2]) : std::filesystem::path());
        if (!file) return failWith(file.error());
        const std::u8string path = file->u8string();
        writeOut(std::string(path.begin(), path.end()) + "\n");
        return 0;
    }
    if (command == "selftest") return nuo::tool::runSelftestCommand(argc - 1, argv + 1);
    return usage();
}
