// The Windows headless host under Wine as a black box, against the dev account service running
// natively on loopback: sign-in and the service's calls over WinHTTP, custom servers, settings
// under the Wine user's %APPDATA%\NUO VPN, and Connect failing as Windows lets it fail here (no
// tunnel programs; stand-in programs, but no owner named for a listening port, no adapter and no
// filtering engine).
// Run by scripts/test.d/40-windows-headless with NUO_WIN_HOST (the Windows test host),
// NUO_WIN_STANDIN (the Windows stand-in program) and NUO_WINE_RUN (cmake/wine-run).
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app_fixture.h"
#include "host_process.h"

namespace nuo::app::testing {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
    return out;
}

// The Wine user's application-data directory in the prefix.
fs::path wineAppData() {
    fs::path users = fs::path(env("NUO_WINEPREFIX")) / "drive_c" / "users";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(users, ec))
        if (e.path().filename() != "Public") return e.path() / "AppData" / "Roaming";
    return {};
}

// Processes whose command line mentions `text` (the Wine processes of our programs).
int processesMentioning(const std::string& text) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        if (readAll(e.path() / "cmdline").find(text) != std::string::npos) ++n;
    }
    return n;
}

class WineHeadless : public ::testing::Test {
protected:
    DevService service;
    fs::path dir = uniqueDir("nuo-wine-host");  // the program's directory
    int nextId = 1;

    void SetUp() override {
        if (env("NUO_WIN_HOST").empty() || env("NUO_WINE_RUN").empty()) GTEST_SKIP() << "run by scripts/test.d";
        fs::copy_file(env("NUO_WIN_HOST"), dir / "nuo-vpn-headless.exe");
        fs::remove_all(wineAppData() / "NUO VPN");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::unique_ptr<HostProcess> run() {
        std::string bases;
        for (auto& b : service.baseURLs()) bases += b + ",";
        return std::make_unique<HostProcess>(env("NUO_WINE_RUN"), std::vector<std::string>{"NUO_TEST_BASE_URLS=" + bases},
                                             std::vector<std::string>{(dir / "nuo-vpn-headless.exe").string()});
    }
    std::string call(HostProcess& h, const std::string& method, const std::string& args = "[]") {
        int id = nextId++;
        h.send(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" + args + "}");
        std::string prefix = R"({"id":)" + std::to_string(id) + ",";
        int i = h.waitLine([&](const std::string& l) { return l.starts_with(prefix); }, std::chrono::seconds(60));
        if (i < 0) return "no answer";
        return h.lines()[static_cast<std::size_t>(i)].substr(prefix.size());
    }
    // The text of the "vpn:error" event after the latest "connecting".
    std::string connectError(HostProcess& h) {
        auto isError = [](const std::string& l) { return l.starts_with(R"({"event":"vpn:error","data":)"); };
        int i = h.waitLine(isError, std::chrono::seconds(60));
        if (i < 0) return "no error event";
        std::string l = h.lines()[static_cast<std::size_t>(i)];
        return l.substr(std::string(R"({"event":"vpn:error","data":")").size(),
                        l.size() - std::string(R"({"event":"vpn:error","data":")").size() - 2);
    }
};

TEST_F(WineHeadless, SignInRegionsServersAndSettings) {
    auto h = run();
    EXPECT_TRUE(call(*h, "Login", R"(["demo@nuo.local","wrong"])").starts_with(R"("error":"Email or password is incorrect")"));
    std::string ok = call(*h, "Login", R"(["demo@nuo.local","nuo-demo-pass"])");
    EXPECT_TRUE(ok.starts_with(R"("result":{"userId":)")) << ok;
    std::string regions = call(*h, "GetLocations");
    EXPECT_TRUE(regions.starts_with(R"("result":[{"id":)")) << regions;
    std::string added = call(*h, "AddCustomServer", R"(["Mine","vless://u@198.51.100.4:443?sni=s.example#R"])");
    ASSERT_TRUE(added.starts_with(R"("result":{"id":")")) << added;
    EXPECT_EQ(call(*h, "SetTheme", R"(["dark"])"), R"("result":null})");
    EXPECT_EQ(call(*h, "SetKillSwitch", "[true]"), R"("result":null})");
    h->closeInput();
    EXPECT_EQ(h->wait(), 0);

    // Kept under %APPDATA%\NUO VPN, and read again by the next start, session included.
    const std::string settings = readAll(wineAppData() / "NUO VPN" / "settings.json");
    EXPECT_NE(settings.find(R"("theme": "dark")"), std::string::npos) << settings;
    EXPECT_NE(settings.find("198.51.100.4"), std::string::npos) << settings;
    auto again = run();
    EXPECT_EQ(call(*again, "GetTheme"), R"("result":"dark"})");
    EXPECT_EQ(call(*again, "GetKillSwitch"), R"("result":true})");
    EXPECT_TRUE(call(*again, "GetCustomServers").starts_with(R"("result":[{"id":)"));
    EXPECT_GE(again->waitLine([](const std::string& l) { return l == R"({"event":"auth:loggedin","data":true})"; },
                              std::chrono::seconds(60)),
              0);
}

TEST_F(WineHeadless, ConnectFailsWithoutTheTunnelPrograms) {
    auto h = run();
    ASSERT_TRUE(call(*h, "Login", R"(["demo@nuo.local","nuo-demo-pass"])").starts_with(R"("result")"));
    std::string regions = call(*h, "GetLocations");
    const auto idAt = regions.find(R"("id":)") + 5;
    const std::string regionId = regions.substr(idAt, regions.find(',', idAt) - idAt);
    EXPECT_EQ(call(*h, "Connect", "[" + regionId + "]"), R"("result":null})");
    std::string text = connectError(*h);
    EXPECT_TRUE(text.starts_with("xray.exe not accessible: ")) << text;
    EXPECT_NE(text.find(R"(xray\\xray.exe)"), std::string::npos) << text;
    std::string status = call(*h, "GetVPNStatus");
    EXPECT_TRUE(status.starts_with(R"("result":{"state":"error")")) << status;
}

TEST_F(WineHeadless, ConnectWithStandInsEndsAtTheSocksPortsUntoldOwnerAndCleansUp) {
    fs::create_directories(dir / "xray");
    fs::copy_file(env("NUO_WIN_STANDIN"), dir / "xray" / "xray.exe");
    fs::copy_file(env("NUO_WIN_STANDIN"), dir / "xray" / "tun2socks.exe");
    auto h = run();
    EXPECT_EQ(call(*h, "SetKillSwitch", "[true]"), R"("result":null})");  // refused engine: permits skipped
    std::string added = call(*h, "AddCustomServer", R"(["Local","vless://6f1d5e2a-6b0e-4c1e-9a58-2d3c4b5a6978@127.0.0.1:9?type=tcp#L"])");
    ASSERT_TRUE(added.starts_with(R"("result":{"id":")")) << added;
    const std::string id = added.substr(std::string(R"("result":{"id":")").size(), 36);
    EXPECT_EQ(call(*h, "ConnectCustomServer", "[\"" + id + "\"]"), R"("result":null})");
    // Xray's stand-in listens on the SOCKS port, but Wine names no process as a listener's owner:
    // whose the port is cannot be told, so nothing is sent there and tun2socks never starts.
    const std::string text = connectError(*h);
    EXPECT_TRUE(text.starts_with("Cannot tell which program holds the SOCKS5 port 127.0.0.1:")) << text;
    EXPECT_NE(text.find("; the tunnel was not started: GetExtendedTcpTable: no owning process named for port "),
              std::string::npos)
        << text;
    std::string status = call(*h, "GetVPNStatus");
    EXPECT_TRUE(status.starts_with(R"("result":{"state":"error","serverName":"Local","serverIP":"127.0.0.1")")) << status;
    // With the kill switch on a failed connect holds the block, as a drop does, until Disconnect.
    EXPECT_TRUE(status.ends_with(R"(; the tunnel was not started","reconnectTriesLeft":0,"blocked":true}})")) << status;
    // The clean-up ended both programs.
    for (int i = 0; i < 50 && processesMentioning(dir.filename().string() + "\\xray\\") > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(processesMentioning(dir.filename().string() + "\\xray\\"), 0);
    EXPECT_EQ(call(*h, "Disconnect"), R"("result":null})");
    status = call(*h, "GetVPNStatus");
    EXPECT_TRUE(status.starts_with(R"("result":{"state":"disconnected")")) << status;
    EXPECT_TRUE(status.ends_with(R"("blocked":false}})")) << status;
    h->closeInput();
    EXPECT_EQ(h->wait(), 0);
}

}  // namespace
}  // namespace nuo::app::testing
