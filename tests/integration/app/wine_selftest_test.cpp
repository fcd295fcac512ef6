// nuo-vpn-tool selftest of the Windows build under Wine, as a black box: with stand-in programs
// it runs up to the first step Wine cannot do, the filtering engine, reports that step with the
// engine's refusal and leaves nothing behind. Run by scripts/test.d/40-windows-headless with
// NUO_WIN_TOOL (the Windows tool), NUO_WIN_STANDIN and NUO_WINE_RUN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "host_process.h"

namespace nuo::app::testing {
namespace {

namespace fs = std::filesystem;

std::string envOf(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int processesNaming(const std::string& text) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec))
        if (fileText(e.path() / "cmdline").find(text) != std::string::npos) ++n;
    return n;
}

// Where the tool would write Xray's configuration: the Wine user's temporary directory.
fs::path wineConfigFile() {
    fs::path users = fs::path(envOf("NUO_WINEPREFIX")) / "drive_c" / "users";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(users, ec))
        if (e.path().filename() != "Public") return e.path() / "AppData" / "Local" / "Temp" / "nuo-vpn" / "xray-config.json";
    return {};
}

TEST(WineSelftest, StopsAtTheFilteringEngineWithItsRefusalAndLeavesNothing) {
    if (envOf("NUO_WIN_TOOL").empty() || envOf("NUO_WINE_RUN").empty()) GTEST_SKIP() << "run by scripts/test.d";
    const fs::path dir = uniqueDir("nuo-wine-selftest");
    fs::create_directories(dir / "xray");
    fs::copy_file(envOf("NUO_WIN_TOOL"), dir / "nuo-vpn-tool.exe");
    fs::copy_file(envOf("NUO_WIN_STANDIN"), dir / "xray" / "xray.exe");
    fs::copy_file(envOf("NUO_WIN_STANDIN"), dir / "xray" / "tun2socks.exe");
    std::error_code ec;
    fs::remove(wineConfigFile(), ec);

    const std::string report = "Z:" + (dir / "report.json").string();
    HostProcess h(envOf("NUO_WINE_RUN"), {},
                  {(dir / "nuo-vpn-tool.exe").string(), "selftest",
                   "vless://6f1d5e2a-6b0e-4c1e-9a58-2d3c4b5a6978@127.0.0.1:9?type=tcp#L", "--report", report});
    h.closeInput();
    EXPECT_EQ(h.wait(), 1);
    std::string table;
    for (const auto& l : h.lines()) table += l + "\n";

    const auto j = nlohmann::json::parse(fileText(dir / "report.json"), nullptr, false);
    ASSERT_TRUE(j.is_object()) << table;
    EXPECT_EQ(j["passed"], false);
    bool reached = false;
    for (const auto& s : j["steps"]) {
        const std::string name = s["name"];
        if (reached) {
            EXPECT_EQ(s["result"], "skipped") << s.dump();
        } else if (name == "start.firewall") {
            reached = true;
            EXPECT_EQ(s["result"], "failed");
            EXPECT_EQ(s["code"], "0x6e4");
            EXPECT_NE(s["codeText"], "") << s.dump();
            EXPECT_NE(s["detail"].get<std::string>().find("FwpmEngineOpen0 failed: 0x6e4"), std::string::npos) << s.dump();
        } else if (name == "start.runtime") {
            EXPECT_EQ(s["result"], "failed") << "Wine has no WebView2 runtime: " << s.dump();
        } else {
            EXPECT_EQ(s["result"], "ok") << s.dump();
        }
    }
    EXPECT_TRUE(reached) << table;
    EXPECT_NE(table.find("start.firewall"), std::string::npos) << table;
    EXPECT_NE(table.find("[0x6e4: "), std::string::npos) << table;

    // Nothing of the tunnel was made: no program of it runs, no configuration was written.
    EXPECT_EQ(processesNaming(dir.filename().string() + "\\xray\\"), 0);
    EXPECT_FALSE(fs::exists(wineConfigFile()));
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace nuo::app::testing
