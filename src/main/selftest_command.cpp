/*
 * Carries the selftest command from its arguments to an exit code. The arguments are parsed before
 * anything is built; then come the tunnel, the system and the setup, where build settings fill in
 * for options not given. The tunnel's step callback and the test share one step log. The test runs
 * while a console handler is alive that can stop it, and its report is then printed as a table
 * and, if asked for, written as JSON.
 */
#include "main/selftest_command.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/build_settings.h"
#include "app/diagnostics.h"
#include "app/selftest.h"
#include "main/console_stop.h"
#include "vpn/new_file.h"

namespace nuo::tool {
namespace {

namespace fs = std::filesystem;

struct Args {
    std::string link;
    fs::path report;
    std::vector<std::string> echo;
    std::string ipv6Host;
    // 0 means the option was not given; parsePort refuses 0, so the two cannot be confused.
    uint16_t ipv6Port = 0;
    std::string dnsEcho;
};

// Digits only, 1 to 65535; `port` is left alone on failure. The limit of five characters keeps
// stoul from overflowing: "99999" converts and is then refused by its range.
bool parsePort(std::string_view text, uint16_t& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const unsigned long v = std::stoul(std::string(text));
    if (v < 1 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// "[2001:db8::1]:443"
bool parseProbe(std::string_view text, std::string& host, uint16_t& port) {
    if (!text.starts_with('[')) return false;
    // For "[2001:db8::1]:443" `close` is 12, so the host is the 11 characters from 1 and the port
    // starts at 14.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    return !host.empty() && parsePort(text.substr(close + 2), port);
}

bool parseArgs(int argc, char** argv, Args& a) {
    if (argc < 2) return false;
    a.link = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view opt = argv[i];
        // Each option takes a value, so a last argument without one is refused before its name is
        // looked at.
        if (i + 1 >= argc) return false;
        const std::string_view value = argv[++i];
        if (opt == "--report")
            a.report = fs::path(std::string(value));
        else if (opt == "--echo")
            a.echo.emplace_back(value);
        else if (opt == "--ipv6-probe") {
            if (!parseProbe(value, a.ipv6Host, a.ipv6Port)) return false;
        } else if (opt == "--dns-echo")
            a.dnsEcho = value;
        else
            return false;
    }
    return !a.link.empty();
}

// Over an earlier report, never through a link planted at its place.
Error writeReport(const fs::path& path, const std::string& json) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link is removed and its target stays as it
    // was.
    if (fs::is_regular_file(fs::symlink_status(path, ec)) || fs::is_symlink(fs::symlink_status(path, ec)))
        fs::remove(path, ec);
    return vpn::writeNewFile(path, json + "\n");
}

}  // namespace

int runSelftestCommand(int argc, char** argv) {
    Args args;
    if (!parseArgs(argc, argv, args)) {
        std::fputs(
            "usage: nuo-vpn-tool selftest LINK [--report FILE] [--echo URL]... "
            "[--ipv6-probe [ADDRESS]:PORT] [--dns-echo NAME]\n",
            stderr);
        return 2;
    }
    // Stays ahead of building the tunnel and the system: on Linux a thread started earlier would
    // lack the blocked mask, and Ctrl+C could end the process.
    ConsoleStop::prepareMainThread();

    auto steps = std::make_shared<app::ConnectStepLog>();
    auto tunnel =
        app::newSelftestTunnel([steps](std::string_view step, const Error& err) { steps->done(step, err); });
    auto system = app::newSelftestSystem();

    app::SelftestSetup setup;
    setup.link = args.link;
    setup.version = std::string(app::settings::kVersion);
    setup.os = app::osDescription();
    for (auto s : app::settings::kEchoServices) setup.echoServices.emplace_back(s);
    // Addresses given with --echo replace the built-in list; they are not added to it.
    if (!args.echo.empty()) setup.echoServices = args.echo;
    setup.leakTest.resolverEchoName =
        args.dnsEcho.empty() ? std::string(app::settings::kDnsEchoName) : args.dnsEcho;
    setup.leakTest.ipv6Host =
        args.ipv6Host.empty() ? std::string(app::settings::kIPv6ProbeHost) : args.ipv6Host;
    setup.leakTest.ipv6Port =
        args.ipv6Port != 0 ? args.ipv6Port : static_cast<uint16_t>(app::settings::kIPv6ProbePort);
    setup.dnsTestHost = std::string(app::settings::kDnsTestHost);

    app::Selftest selftest(*tunnel.manager, *tunnel.platform, *system, steps, std::move(setup));
    app::SelftestReport report;
    {
        // The block ends the handler once the run is over, while `selftest`, which both callbacks
        // hold by reference, still exists.
        ConsoleStop console([&] { selftest.stop(); },
                            [&](std::chrono::milliseconds grace) { return selftest.waitUntilDone(grace); });
        report = selftest.run();
    }
    const std::string table = app::selftestTable(report);
    std::fwrite(table.data(), 1, table.size(), stdout);
    std::fflush(stdout);
    int code = app::selftestExitCode(report);
    if (!args.report.empty()) {
        if (Error e = writeReport(args.report, app::selftestJson(report))) {
            std::fprintf(stderr, "%s\n", e.text().c_str());
            // An unwritten report turns a pass into 1; a code that already tells of a failure is
            // kept.
            if (code == 0) code = 1;
        }
    }
    return code;
}

}  // namespace nuo::tool
