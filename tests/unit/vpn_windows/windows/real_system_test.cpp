// The Windows backend over the real system calls, run under Wine: what Wine implements is used
// for real (routing and interface tables, processes, Toolhelp, the mutex); WFP, which Wine lacks,
// shows that its refusal is reported and leaves nothing half-made.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "policies.h"
#include "vpn/windows/adapter.h"
#include "vpn/windows/processes.h"
#include "vpn/windows/real_syscalls.h"
#include "vpn/windows/route_watch.h"
#include "vpn/windows/routes.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::vpn::win {
namespace {

namespace fs = std::filesystem;

// The stand-in program's path as Windows sees a Unix path (drive Z: is the root under Wine).
std::string standinPath() {
    std::string p = NUO_WIN_STANDIN;
    if (p.starts_with("/")) {
        std::replace(p.begin(), p.end(), '/', '\\');
        p = "Z:" + p;
    }
    return p;
}

fs::path tempDir(const std::string& name) {
    fs::path d = fs::temp_directory_path() / (name + "-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(d);
    return d;
}

TEST(WindowsRealSystem, RoutingTableAndGateway) {
    auto sys = realSystemCalls();
    std::vector<ForwardEntry> rows;
    ASSERT_EQ(sys->getIpForwardTable2(rows), kSuccess);
    ASSERT_FALSE(rows.empty());
    auto gw = getGatewayInfoNative(*sys);
    if (!gw) {
        EXPECT_EQ(gw.error().text(), "no default route found");
        return;
    }
    // The answer is a default route of the table with the lowest metric.
    uint32_t lowest = 0xFFFFFFFF;
    bool found = false;
    for (const auto& r : rows) {
        if (r.prefixLength != 0 || r.destination != IPv4{} || r.nextHop == IPv4{}) continue;
        lowest = std::min(lowest, r.metric);
        found = found || (r.interfaceIndex == gw->IfIndex);
    }
    EXPECT_TRUE(found) << gw->IP;
    EXPECT_NE(gw->IP, "0.0.0.0");
}

// Registration and cancellation for real. Whether a change is delivered is not asked: Wine's
// routing table does not change under a test.
TEST(WindowsRealSystem, RouteChangeNotificationRegistersAndCancels) {
    auto sys = realSystemCalls();
    std::atomic<int> changes{0};
    auto watch = watchRouteChanges(sys, [&] { ++changes; });
    ASSERT_TRUE(watch) << watch.error().text();
    watch->reset();  // CancelMibChangeNotify2 returns; no callback runs after it
    const int after = changes;
    Sleep(100);
    EXPECT_EQ(changes, after);
}

TEST(WindowsRealSystem, InterfaceLookup) {
    auto sys = realSystemCalls();
    std::vector<InterfaceRow> rows;
    ASSERT_EQ(sys->getIfTable2(rows), kSuccess);
    ASSERT_FALSE(rows.empty());
    const InterfaceRow& first = rows.front();
    EXPECT_EQ(getInterfaceIndex(*sys, first.alias).value(), first.interfaceIndex);
    std::string upper = first.alias;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(interfaceExists(*sys, upper));
    if (upper != first.alias) {
        EXPECT_FALSE(getInterfaceIndex(*sys, upper));
    }
    EXPECT_TRUE(getAdapterStats(*sys, first.alias));
    EXPECT_EQ(getInterfaceIndex(*sys, "NUO-VPN-TUN").error().text(),
              R"(interface "NUO-VPN-TUN" not found: no such network interface)");
    for (const auto& r : rows)
        if (r.operUp) {
            EXPECT_TRUE(isInterfaceUp(*sys, r.interfaceIndex)) << r.alias;
        }
}

TEST(WindowsRealSystem, RecordsAsHandedToIpHelper) {
    // Only the listed fields change; the rest keep what the Initialize* function put there.
    MIB_IPFORWARD_ROW2 route;
    std::memset(&route, 0xAB, sizeof route);
    setRouteFields({7, {10, 0, 0, 0}, 8, {192, 168, 1, 1}, 15}, route);
    EXPECT_EQ(route.InterfaceIndex, 7u);
    EXPECT_EQ(route.DestinationPrefix.Prefix.si_family, AF_INET);
    EXPECT_EQ(route.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr, htonl(0x0A000000));
    EXPECT_EQ(route.DestinationPrefix.PrefixLength, 8);
    EXPECT_EQ(route.NextHop.si_family, AF_INET);
    EXPECT_EQ(route.NextHop.Ipv4.sin_addr.s_addr, htonl(0xC0A80101));
    EXPECT_EQ(route.Metric, 15u);
    EXPECT_EQ(route.InterfaceLuid.Value, 0xABABABABABABABABull);
    EXPECT_EQ(route.Protocol, static_cast<NL_ROUTE_PROTOCOL>(0xABABABAB));
    setRouteFields({7, {10, 0, 0, 0}, 8, {192, 168, 1, 1}, std::nullopt}, route);
    EXPECT_EQ(route.Metric, 15u);  // a deletion leaves the metric alone

    MIB_UNICASTIPADDRESS_ROW addr;
    std::memset(&addr, 0xAB, sizeof addr);
    setAddressFields({17, {10, 0, 85, 2}, 24, false}, addr);
    EXPECT_EQ(addr.Address.si_family, AF_INET);
    EXPECT_EQ(addr.Address.Ipv4.sin_addr.s_addr, htonl(0x0A005502));
    EXPECT_EQ(addr.InterfaceIndex, 17u);
    EXPECT_EQ(addr.OnLinkPrefixLength, 24);
    EXPECT_EQ(addr.ValidLifetime, 0xABABABABu);  // the delete record keeps the defaults
    setAddressFields({17, {10, 0, 85, 2}, 24, true}, addr);
    EXPECT_EQ(addr.PrefixOrigin, IpPrefixOriginManual);
    EXPECT_EQ(addr.SuffixOrigin, IpSuffixOriginManual);
    EXPECT_EQ(addr.ValidLifetime, 0xFFFFFFFFu);
    EXPECT_EQ(addr.PreferredLifetime, 0xFFFFFFFFu);
}

TEST(WindowsRealSystem, HiddenStartEnvironmentAndExitCodes) {
    auto sys = realSystemCalls();
    const fs::path dir = tempDir("nuo-start");
    const std::string out = (dir / "asset.txt").string();
    auto p = startHidden(sys, {.path = standinPath(),
                               .args = {"--env", "XRAY_LOCATION_ASSET", out, "--exit", "7"},
                               .workDir = dir.string(),
                               .env = {{"XRAY_LOCATION_ASSET", "C:\\tools dir\\xray"}},
                               .user = std::nullopt});
    ASSERT_TRUE(p) << p.error().text();
    (*p)->wait();
    EXPECT_EQ((*p)->exitCode(), 7u);
    {
        std::ifstream in(out);
        std::string got;
        std::getline(in, got);
        EXPECT_EQ(got, "C:\\tools dir\\xray");
    }

    // A program of the system directory with its exit status, as netsh runs.
    EXPECT_FALSE(runSystemProgram(sys, "cmd.exe", {"/c", "exit", "0"}));
    EXPECT_EQ(runSystemProgram(sys, "cmd.exe", {"/c", "exit", "3", "ignored"}).text(), "cmd /c exit 3 ignored: exit status 3");
    auto missing = startHidden(sys, {.path = (dir / "none.exe").string(), .args = {}, .workDir = "", .env = {},
                                     .user = std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("fork/exec " + (dir / "none.exe").string() + ": ")) << missing.error().text();
    fs::remove_all(dir);
}

TEST(WindowsRealSystem, KillByNameAndTerminate) {
    auto sys = realSystemCalls();
    const fs::path dir = tempDir("nuo-kill");
    const fs::path copy = dir / "nuo-kill-me.exe";
    fs::copy_file(standinPath(), copy);
    auto victim = startHidden(sys, {.path = copy.string(), .args = {}, .workDir = "", .env = {}, .user = std::nullopt});
    ASSERT_TRUE(victim);
    auto bystander = startHidden(sys, {.path = standinPath(), .args = {}, .workDir = "", .env = {}, .user = std::nullopt});
    ASSERT_TRUE(bystander);
    Sleep(300);  // until the snapshot lists it
    EXPECT_FALSE(killProcessesNamedAs(sys, (dir / "NUO-KILL-ME.EXE").string()));
    (*victim)->wait();
    EXPECT_EQ((*victim)->exitCode(), 1u);
    EXPECT_EQ((*bystander)->exitCode(), STILL_ACTIVE);  // other names live on
    (*bystander)->terminate();
    (*bystander)->wait();
    EXPECT_EQ((*bystander)->exitCode(), 1u);
    victim->reset();
    bystander->reset();
    fs::remove_all(dir);
}

// The owner of a listening port as the system's table tells it: the stand-in listening on the
// port of its configuration, and a listener of this process's own on another. Wine lists the
// listeners but names no owning process (0) for any: there nothing can be told, and the answer
// says so rather than guess.
TEST(WindowsRealSystem, PortListenerTellsTheStartedProgramFromAnother) {
    auto sys = realSystemCalls();
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    auto listenOnAnyPort = [](SOCKET s) -> uint16_t {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    };
    SOCKET ours = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const uint16_t oursPort = listenOnAnyPort(ours);
    ASSERT_NE(oursPort, 0);
    // A port for the stand-in: one the system handed out a moment ago.
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const uint16_t port = listenOnAnyPort(probe);
    closesocket(probe);
    ASSERT_NE(port, 0);

    const fs::path dir = tempDir("nuo-listener");
    const fs::path config = dir / "config.json";
    std::ofstream(config) << R"({"inbounds":[{"protocol":"socks","port":)" << port << "}]}";
    auto standin = startHidden(sys, {.path = standinPath(), .args = {"-c", config.string()}, .workDir = "",
                                     .env = {}, .user = std::nullopt});
    ASSERT_TRUE(standin);
    const Process& owner = **standin;
    Result<PortListener> seen = PortListener::none;
    for (int i = 0; i < 200 && seen == PortListener::none; ++i) {
        if (i) Sleep(50);
        seen = portListener(*sys, port, owner);
    }
    auto untold = [](uint16_t p) { return "GetExtendedTcpTable: no owning process named for port " + std::to_string(p); };
    if (wine) {
        ASSERT_FALSE(seen);
        EXPECT_EQ(seen.error().text(), untold(port));
        EXPECT_EQ(portListener(*sys, oursPort, owner).error().text(), untold(oursPort));
    } else {
        ASSERT_TRUE(seen) << seen.error().text();
        EXPECT_EQ(*seen, PortListener::owner);
        EXPECT_EQ(portListener(*sys, oursPort, owner), PortListener::other);
    }
    closesocket(ours);
    EXPECT_EQ(portListener(*sys, oursPort, owner), PortListener::none);
    (*standin)->terminate();
    (*standin)->wait();
    standin->reset();
    WSACleanup();
    fs::remove_all(dir);
}

TEST(WindowsRealSystem, AdministratorTestAndMutex) {
    auto sys = realSystemCalls();
    // Wine runs the test with the rights of the Unix user; the answer only must be stable.
    EXPECT_EQ(isAdmin(sys), isAdmin(sys));
    HANDLE first = CreateMutexW(nullptr, FALSE, L"Global\\NUO_VPN_SingleInstance_v3");
    ASSERT_NE(first, nullptr);
    HANDLE second = CreateMutexW(nullptr, FALSE, L"Global\\NUO_VPN_SingleInstance_v3");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(second);
    CloseHandle(first);
}

TEST(WindowsRealSystem, FilteringEngineRefused) {
    WindowsPlatform p(realSystemCalls());
    const std::string xray = "C:\\x\\xray.exe", tun = "C:\\x\\tun2socks.exe";
    const std::string want = "WFP engine: FwpmEngineOpen0 failed: 0x6e4";
    EXPECT_EQ(p.firewall().apply(testing::permitsOnly(xray, tun)).text(), want);
    EXPECT_FALSE(p.firewall().apply({}));  // nothing was made
    p.firewall().reset();
    EXPECT_EQ(p.firewall().apply(testing::blockFor("203.0.113.7", xray, tun)).text(), want);
    EXPECT_EQ(p.firewall().apply(testing::blockFor("203.0.113.7", xray, tun)).text(), want);
}

}  // namespace
}  // namespace nuo::vpn::win
