// The diagnostics bundle of a live connection with the kill switch on, inside network namespaces
// the test makes: the tunnel manager over the Linux platform, Debian's v2ray as Xray, a stand-in
// tun2socks. The archive (read back with unzip) holds the tunnel's routes and our nftables table.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/diagnostics.h"
#include "fixtures.h"
#include "vpn/manager.h"

namespace ns = nuo::test::netns;
namespace fs = std::filesystem;

namespace {

// Carries the user id in clear text, which is what the redaction check on the archived Xray
// configuration looks for.
const std::string kLink = std::string("vless://") + ns::kVlessUser + "@" + ns::kServerIP +
                          ":443?encryption=none&type=tcp&security=none#Test";

// `unzip -p` writes only the member's bytes, with no header or file name, so callers can search
// the output as the file itself. The exit status is dropped: a missing member shows only when a
// search for expected text fails.
std::string member(const fs::path& zip, const std::string& name) {
    return ns::sh("unzip -p '" + zip.string() + "' '" + name + "'").output;
}

}  // namespace

TEST(VpnLinuxDiagnostics, BundleOfALiveConnectionHoldsRoutesAndRules) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE_WITH_VLESS();
    const fs::path base = fs::path(ns::tmpDir()) / "app";
    ns::installTool("/usr/bin/v2ray", base / "xray", "xray");
    ns::installTool(NUO_E_HELPER, base / "xray", "tun2socks");
    nuo::vpn::ManagerOptions mo;
    mo.baseDir = base.string();
    mo.tempDir = fs::path(ns::tmpDir()) / "temp";
    auto platform = std::make_shared<nuo::vpn::LinuxPlatform>(ns::platformOptions());
    nuo::vpn::Manager m(platform, mo);

    // Before any connection: the table is absent, the routes are the namespace's own.
    auto idle = m.diagnostics();
    // Compared whole, unlike the routes below: with no table present the field holds just this
    // sentence.
    EXPECT_EQ(idle.killSwitch, "no kill-switch table (inet nuo_vpn) in this network namespace\n");
    EXPECT_NE(idle.routes.find("0.0.0.0/0 via 198.51.100.1 dev wan0"), std::string::npos) << idle.routes;
    EXPECT_EQ(idle.xrayConfig, "no Xray configuration has been written\n");

    // Chosen before Connect, so the connection comes up with the blocking rules that
    // killswitch.txt is searched for.
    m.SetKillSwitch(true);
    nuo::Error e = m.Connect(kLink, "Test");
    ASSERT_FALSE(e) << e.text();

    nuo::app::DiagnosticsInput in;
    in.at = std::chrono::system_clock::now();
    in.version = "3.0.0";
    in.os = nuo::app::osDescription();
    in.status = m.Status();
    in.killSwitchChoice = true;
    // A snapshot taken while the tunnel is up. The archive is built from it, so the routes and
    // rules must be read before Disconnect.
    in.tunnel = m.diagnostics();
    const fs::path out = fs::path(ns::tmpDir()) / "out";
    fs::create_directories(out);
    auto file = nuo::app::writeDiagnosticsFile(out, nuo::app::buildDiagnosticsArchive(in), in.at);
    ASSERT_TRUE(file) << file.error().text();
    // `-t` checks the CRC of each member and gives 0 only when they hold, so a broken archive
    // stops the test before its contents are judged.
    ASSERT_EQ(ns::sh("unzip -tq '" + file->string() + "'").status, 0);

    const std::string routes = member(*file, "routes.txt");
    for (const char* line : {"0.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN metric 3\n",
                             "128.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN metric 3\n",
                             "203.0.113.10/32 via 198.51.100.1 dev wan0 metric 5\n",
                             "192.168.0.0/16 via 198.51.100.1 dev wan0 metric 15\n"})
        EXPECT_NE(routes.find(line), std::string::npos) << line << "in\n" << routes;

    const std::string rules = member(*file, "killswitch.txt");
    EXPECT_NE(rules.find("table inet nuo_vpn"), std::string::npos) << rules;
    // The second text spans address, verdict and comment, so the accept must belong to the
    // server's own rule.
    for (const char* rule : {"comment \"NUO KS Block All Out\"", "ip daddr 203.0.113.10 accept comment \"NUO KS Allow VPN Server\"",
                             "comment \"NUO VPN Xray Out\""})
        EXPECT_NE(rules.find(rule), std::string::npos) << rule << "\nin\n" << rules;

    const std::string xray = member(*file, "xray-config.json");
    // Absence would also hold for an empty member; the redacted id on the next line proves that a
    // configuration was there.
    EXPECT_EQ(xray.find(ns::kVlessUser), std::string::npos);
    EXPECT_NE(xray.find("\"id\": \"[redacted]\""), std::string::npos) << xray;
    EXPECT_NE(member(*file, "summary.txt").find("\"state\": \"connected\""), std::string::npos);

    EXPECT_FALSE(m.Disconnect());
    // Asks the manager again, since the snapshot in `in.tunnel` still shows the live routes.
    EXPECT_EQ(m.diagnostics().routes.find("NUO-VPN-TUN"), std::string::npos);
}
