// Processes over a recording table: what CreateProcessW is handed, kill by name, the owner of a
// listening port, the administrator test, and that every handle is closed on every path.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "fake_syscalls.h"
#include "vpn/windows/processes.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::vpn::win::testing {
namespace {

TEST(WindowsProcesses, QuotingReadsBackAsGiven) {
    std::pair<std::u16string, std::u16string> cases[] = {
        {u"plain", u"plain"},
        {u"", u"\"\""},
        {u"C:\\Program Files\\x.exe", u"\"C:\\Program Files\\x.exe\""},
        {u"a\"b", u"\"a\\\"b\""},
        {u"trail\\ ing\\", u"\"trail\\ ing\\\\\""},
        {u"back\\\\\"q", u"\"back\\\\\\\\\\\"q\""},
        {u"no\\space\\", u"no\\space\\"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quoteArgument(in), want) << utf8::fromUtf16(in);
}

TEST(WindowsProcesses, StartHiddenWithAssetDirectory) {
    FakeSystem fake;
    WindowsPlatform p(fake.table());
    ProcessStart req{.path = "C:\\Program Files\\NUO VPN\\xray\\xray.exe",
                     .args = {"-c", "C:\\Temp\\nuo-vpn\\xray-config.json", "-format=json"},
                     .workDir = "C:\\Program Files\\NUO VPN\\xray",
                     .env = {{"XRAY_LOCATION_ASSET", "C:\\Program Files\\NUO VPN\\xray"}, {"path", "D:\\"}},
                     .user = std::nullopt};
    auto proc = p.startProcess(req);
    ASSERT_TRUE(proc);
    ASSERT_EQ(fake.started.size(), 1u);
    const ProcessRequest& r = fake.started[0];
    EXPECT_EQ(utf8::fromUtf16(r.applicationName), req.path);
    EXPECT_EQ(utf8::fromUtf16(r.commandLine),
              R"("C:\Program Files\NUO VPN\xray\xray.exe" -c C:\Temp\nuo-vpn\xray-config.json -format=json)");
    EXPECT_EQ(utf8::fromUtf16(r.currentDirectory), req.workDir);
    EXPECT_EQ(r.creationFlags, kCreateNoWindow | kCreateUnicodeEnvironment);
    // Ours with the additions, a replaced name once (any case), sorted by name ignoring case.
    std::u16string block;
    for (std::u16string e : {u"path=D:\\", u"TEMP=C:\\Temp", u"XRAY_LOCATION_ASSET=C:\\Program Files\\NUO VPN\\xray"})
        block += e + u'\0';
    EXPECT_EQ(r.environmentBlock, block + u'\0');
    // tun2socks inherits the environment unchanged.
    ASSERT_TRUE(p.startProcess({.path = "t.exe", .args = {}, .workDir = "", .env = {}, .user = std::nullopt}));
    EXPECT_TRUE(fake.started[1].environmentBlock.empty());
    EXPECT_EQ(fake.started[1].creationFlags, kCreateNoWindow);

    // Terminate with exit code 1 and wait; the handle is closed when the owner goes.
    fake.log.clear();
    (*proc)->terminate();
    (*proc)->wait();
    EXPECT_EQ(fake.calls("TerminateProcess"), std::vector<std::string>{"TerminateProcess 1"});
    EXPECT_EQ(fake.calls("WaitForSingleObject").size(), 1u);
    proc->reset();
    EXPECT_TRUE(fake.openHandles.empty());

    fake.startFails = true;
    auto failed = p.startProcess(req);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "fork/exec C:\\Program Files\\NUO VPN\\xray\\xray.exe: Access is denied.");
}

TEST(WindowsProcesses, StrayProgramsEndByFileName) {
    FakeSystem fake;
    fake.processes = {{10, u"XRAY.EXE"},     {11, u"xray.exe.old"}, {4242, u"xray.exe"},
                      {12, u"tun2socks.exe"}, {13, u"Xray.exe"},     {14, u"xray.exe"}};
    fake.unopenable = {13};
    WindowsPlatform p(fake.table());
    ASSERT_FALSE(p.killStrayProgram("C:\\Program Files\\NUO VPN\\xray\\xray.exe"));
    // Whole names ignoring case, never our own (4242); one that cannot be opened is passed over.
    EXPECT_EQ(fake.terminated, (std::vector<uint32_t>{10, 14}));
    EXPECT_EQ(fake.calls("TerminateProcess"), (std::vector<std::string>{"TerminateProcess 1", "TerminateProcess 1"}));
    EXPECT_TRUE(fake.openHandles.empty());

    fake.snapshotFails = true;
    EXPECT_EQ(p.killStrayProgram("xray.exe").text(), "CreateToolhelp32Snapshot: Access is denied.");
}

// Whose is the listener where the tunnel's traffic would go to Xray: the owning process of each
// listener on the port that takes connections to 127.0.0.1, against the started program's id.
TEST(WindowsProcesses, PortListenerComparesOwningProcesses) {
    const std::vector<uint8_t> loopback{127, 0, 0, 1}, any{0, 0, 0, 0}, lan{192, 168, 1, 5}, any6(16, 0);
    struct Row {
        const char* what;
        std::vector<TcpListener> listeners;  // the owner's id is 7000
        Status tableStatus;
        Result<PortListener> want;
    };
    const Row rows[] = {
        {"nobody yet", {{lan, 10855, 900}, {loopback, 10856, 900}}, kSuccess, PortListener::none},
        {"ours alone", {{loopback, 10855, 7000}, {lan, 10855, 900}}, kSuccess, PortListener::owner},
        {"another process on the same address", {{loopback, 10855, 900}}, kSuccess, PortListener::other},
        {"another process beside ours, on any address", {{loopback, 10855, 7000}, {any, 10855, 900}}, kSuccess,
         PortListener::other},
        {"another process on IPv6's any address", {{loopback, 10855, 7000}, {any6, 10855, 900}}, kSuccess,
         PortListener::other},
        {"table not read", {{loopback, 10855, 7000}}, 0x7a, fail("GetExtendedTcpTable: error 122")},
        {"an owner not named (Wine names none)", {{loopback, 10855, 7000}, {any, 10855, 0}}, kSuccess,
         fail("GetExtendedTcpTable: no owning process named for port 10855")},
        {"another owner named beside one not named", {{any, 10855, 0}, {loopback, 10855, 900}}, kSuccess,
         PortListener::other},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FakeSystem fake;
        fake.tcpListeners = row.listeners;
        fake.tcpTableStatus = row.tableStatus;
        WindowsPlatform p(fake.table());
        auto xray = p.startProcess({.path = "C:\\x\\xray.exe", .args = {}, .workDir = "", .env = {},
                                    .user = std::nullopt});
        ASSERT_TRUE(xray);
        auto got = p.portListener(10855, **xray);
        ASSERT_EQ(got.has_value(), row.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *row.want);
        } else {
            EXPECT_EQ(got.error().text(), row.want.error().text());
        }
        // Both families are read, or the first failure answers.
        const std::vector<std::string> v4{"GetExtendedTcpTable 2"}, both{"GetExtendedTcpTable 2", "GetExtendedTcpTable 23"};
        EXPECT_EQ(fake.calls("GetExtendedTcpTable"), row.tableStatus ? v4 : both);
    }

    // No id for the started program: nothing can be told.
    FakeSystem fake;
    fake.tcpListeners = {{loopback, 10855, 0}};
    WindowsPlatform p(fake.table());
    auto xray = p.startProcess({.path = "x.exe", .args = {}, .workDir = "", .env = {}, .user = std::nullopt});
    ASSERT_TRUE(xray);
    fake.pidOf.clear();
    auto got = p.portListener(10855, **xray);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "GetProcessId: Access is denied.");
}

TEST(WindowsProcesses, AdministratorTestAndStaleState) {
    FakeSystem fake;
    WindowsPlatform p(fake.table());
    EXPECT_TRUE(p.isAdmin());
    EXPECT_EQ(fake.log, std::vector<std::string>{"CreateFileW \\\\.\\PHYSICALDRIVE0"});
    EXPECT_TRUE(fake.openHandles.empty());
    fake.driveOpens = false;
    EXPECT_FALSE(p.isAdmin());

    // The clean-up before a connect: both programs, the two halves on any interface, the filters.
    fake.log.clear();
    fake.processes = {{10, u"xray.exe"}, {11, u"TUN2SOCKS.EXE"}, {12, u"nuo-vpn.exe"}};
    p.cleanupStaleState("C:\\NUO\\xray", "10.0.85.1");
    EXPECT_EQ(fake.calls("CreateToolhelp32Snapshot").size(), 2u);
    EXPECT_EQ(fake.terminated, (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(fake.deletedRoutes, (std::vector<RouteRow>{{0, {0, 0, 0, 0}, 1, {10, 0, 85, 1}, std::nullopt},
                                                         {0, {128, 0, 0, 0}, 1, {10, 0, 85, 1}, std::nullopt}}));
    EXPECT_EQ(fake.log.back(), "FwpmEngineClose0");
    EXPECT_TRUE(fake.openHandles.empty());
}

}  // namespace
}  // namespace nuo::vpn::win::testing
