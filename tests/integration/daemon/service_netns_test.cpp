// nuo-vpnd for real inside network namespaces the test makes: Debian's v2ray as Xray, the
// namespace helper as tun2socks, clients that run as ordinary users in the service's group.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "host_process.h"
#include "service_netns.h"
#include "service_process.h"

namespace ns = nuo::test::netns;
using nuo::app::testing::HostProcess;
using namespace nuo::daemon::testing;

namespace {

// Tests splice this link into JSON text without escaping it, so it has to stay free of quotes,
// backslashes and control characters.
const std::string kLink = std::string("vless://") + ns::kVlessUser + "@" + ns::kServerIP +
                          ":443?encryption=none&type=tcp&security=none#Test";

// The headless host as an ordinary user, with a home of its own and the service's socket.
std::unique_ptr<HostProcess> userHost(const Credentials& who, const std::string& socket, const std::string& home) {
    // Missing parents are created too, but only the last directory is handed to the user. The host
    // can write its settings there and nowhere above it by ownership. This has to happen before
    // the host starts, because setpriv drops the right to do it.
    std::filesystem::create_directories(home);
    chown(home.c_str(), who.uid, who.gid);
    auto args = asUser(who);
    args.push_back(NUO_TEST_HOST);
    return std::make_unique<HostProcess>(
        "setpriv", std::vector<std::string>{"XDG_CONFIG_HOME=" + home, "XDG_DATA_HOME=" + home, "HOME=" + home,
                                            "NUO_TEST_TUNNEL_SOCKET=" + socket},
        args);
}

// One call; the text of its answer line after the id.
std::string call(HostProcess& h, int id, const std::string& method, const std::string& args = "[]") {
    // `args` goes in as raw JSON, so callers pass the text of a whole array. The answer is found
    // by its start: for id 1 the prefix is {"id":1, and its comma keeps id 10 from matching.
    // Cutting the prefix off {"id":1,"result":null} leaves "result":null} with the closing brace,
    // which is why the expected texts end in one. Tests use a new id for each call to the same
    // host.
    h.send(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" + args + "}");
    std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    int i = h.waitLine([&](const std::string& l) { return l.starts_with(prefix); });
    return i < 0 ? "no answer" : h.lines()[static_cast<std::size_t>(i)].substr(prefix.size());
}

// The whole line must be equal, so an event with other data or an extra field does not count.
bool heard(HostProcess& h, const std::string& line) {
    return h.waitLine([&](const std::string& l) { return l == line; }) >= 0;
}

// The fields of /proc/<pid>/status, by name; empty once the process is gone.
std::map<std::string, std::string> statusOf(pid_t pid) {
    // A process that is gone leaves the stream unopened, so the loop never runs and the map stays
    // empty.
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Only blanks before the value are dropped. Tabs inside it and a space at its end stay, so
        // the Uid line keeps its four tab-separated numbers and Groups keeps the trailing space
        // the kernel writes.
        const auto value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// The children of `parent` by name.
std::map<std::string, pid_t> childrenOf(pid_t parent) {
    // Looks at each numeric entry of /proc and keeps those whose PPid is `parent`. A process that
    // ends between the listing and the read has no PPid field and drops out. Of two children with
    // the same name, only the one seen last is kept.
    std::map<std::string, pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto fields = statusOf(std::stoi(name));
        if (fields["PPid"] == std::to_string(parent)) out[fields["Name"]] = std::stoi(name);
    }
    return out;
}

}  // namespace

// One member connects, a second one only listens, and the first one's program is then killed and
// replaced. The kill switch is set once, before the first connect, and both connections rely on it
// for the rules that are checked.
TEST(TunnelService, UsersConnectThroughItAndTheTunnelOutlivesTheirProgramsButNotTheService) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE_WITH_VLESS();
    const auto base = prepareInside();
    // Taken before the service starts, so that the comparison after Disconnect shows the routes
    // fully restored.
    const auto before = ns::mainRoutes();
    ServiceProcess service({(base / "nuo-vpnd").string()}, "/run/nuo-vpn/nuo-vpnd.sock");
    ASSERT_TRUE(service.running());
    struct stat st{};
    ASSERT_EQ(stat(service.socket().c_str(), &st), 0);
    // Group members need write permission on the socket to connect; everyone else gets no
    // permission at all.
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    EXPECT_EQ(st.st_gid, kTestGroup);

    const std::string home = ns::tmpDir() + "/home";
    auto watcher = userHost(kOtherMember, service.socket(), home + "/other");
    auto first = userHost(kMember, service.socket(), home + "/member");
    EXPECT_EQ(call(*first, 1, "SetKillSwitch", "[true]"), R"("result":null})");
    std::string added = call(*first, 2, "AddCustomServer", R"(["Mine",")" + kLink + R"("])");
    ASSERT_TRUE(added.starts_with(R"("result":{"id":")")) << added;
    // The assertion above proves the prefix is there, so the id is the 36 characters right after
    // it. The quote and the other fields that follow are left out.
    std::string id = added.substr(std::string(R"("result":{"id":")").size(), 36);
    // A null result does not prove a connection: the last call of this test gets the same answer
    // with the service dead. The state event is what tells success from failure.
    EXPECT_EQ(call(*first, 3, "ConnectCustomServer", "[\"" + id + "\"]"), R"("result":null})");
    ASSERT_TRUE(heard(*first, R"({"event":"vpn:state","data":"connected"})")) << first->lines().back();

    // The system as the connection wants it, and the other user's program heard of it.
    EXPECT_TRUE(heard(*watcher, R"({"event":"vpn:state","data":"connected"})"));
    EXPECT_EQ(ns::ipJson("-4 addr show dev NUO-VPN-TUN")[0]["addr_info"][0].value("local", ""), "10.0.85.2");
    // Other routes may stand beside the tunnel's, so this asks only that the expected ones are
    // present. After Disconnect the whole list must equal the first one.
    EXPECT_TRUE(ns::containsAll(ns::mainRoutes(), ns::tunnelRoutes(ns::kWan)));
    EXPECT_TRUE(tableHasRules());

    // The user's program is killed: the tunnel stays, and the next program finds it.
    kill(first->pid(), SIGKILL);
    first.reset();
    // Nothing is supposed to happen, so there is no event to wait for. The pause gives the service
    // time to react wrongly before the tunnel is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(tunExists());
    EXPECT_TRUE(ns::containsAll(ns::mainRoutes(), ns::tunnelRoutes(ns::kWan)));
    // The same home as the killed program's, so the server added there is still known and its id
    // works again for the second connect below.
    auto next = userHost(kMember, service.socket(), home + "/member");
    std::string status = call(*next, 1, "GetVPNStatus");
    EXPECT_TRUE(status.starts_with(R"("result":{"state":"connected","serverName":"Mine","serverIP":"203.0.113.10",)"))
        << status;

    EXPECT_EQ(call(*next, 2, "Disconnect"), R"("result":null})");
    EXPECT_TRUE(heard(*watcher, R"({"event":"vpn:state","data":"disconnected"})"));
    // The adapter is awaited first, so the routes are compared only once it is gone.
    EXPECT_TRUE(ns::eventually([] { return !tunExists(); }));
    EXPECT_EQ(ns::mainRoutes(), before);
    // An empty table passes here: what matters is that no rule is left to block traffic.
    EXPECT_TRUE(ns::eventually([] { return !tableHasRules(); }));

    // Connected again, then the service is killed: the kill switch's block stays (what follows
    // is held_block_netns_test's).
    EXPECT_EQ(call(*next, 3, "ConnectCustomServer", "[\"" + id + "\"]"), R"("result":null})");
    ASSERT_TRUE(heard(*next, R"({"event":"vpn:state","data":"connected"})"));
    EXPECT_TRUE(tableHasRules());
    // The service cannot clean up after SIGKILL. The table belongs to the kernel and not to the
    // process, so its rules keep blocking.
    service.end(SIGKILL);
    EXPECT_TRUE(tableHasRules());
    EXPECT_TRUE(heard(*next, R"({"event":"vpn:error","data":"the tunnel service nuo-vpnd stopped"})"))
        << ::testing::PrintToString(next->lines());
    // The host has to answer this by itself, with the state and the reason, since the service is
    // no longer there to ask.
    std::string gone = call(*next, 4, "GetVPNStatus");
    EXPECT_TRUE(gone.starts_with(R"("result":{"state":"disconnected",)")) << gone;
    EXPECT_NE(gone.find("the tunnel service nuo-vpnd is not running"), std::string::npos) << gone;
    std::string refused = call(*next, 5, "ConnectCustomServer", "[\"" + id + "\"]");
    EXPECT_EQ(refused, R"("result":null})");
    EXPECT_TRUE(next->waitLine([](const std::string& l) {
        return l.starts_with(R"({"event":"vpn:error","data":"the tunnel service nuo-vpnd is not running)");
    }) >= 0);
}

// The service blocks its stop signals for its own handling and holds every capability it needs;
// the programs that parse what the network sends get none of it.
TEST(TunnelService, TunnelProgramsRunAsTheirOwnUserWithNothingOfTheServices) {
    // Connects with a raw request, then reads /proc to compare what the service's children really
    // hold with what they should. The kill switch plays no part here.
    NUO_RUN_INSIDE_CLIENT_NAMESPACE_WITH_VLESS();
    const auto base = prepareInside();
    ServiceProcess service({(base / "nuo-vpnd").string()}, "/run/nuo-vpn/nuo-vpnd.sock");
    // The client's connection is closed by the time exchange returns, yet the programs must still
    // be running for the checks below.
    auto answers = exchange(service.socket(), kMember, {R"({"id":1,"method":"Connect","args":[")" + kLink + R"(","Test"]})"});
    ASSERT_EQ(answers, std::vector<std::string>{R"({"id":1,"result":null})"});
    const auto programs = childrenOf(service.pid());
    // This has to stop the test on failure, because programs.at() below would throw for a missing
    // name.
    ASSERT_TRUE(programs.contains("xray") && programs.contains("tun2socks")) << ::testing::PrintToString(programs);
    const std::string user = std::to_string(nuo::test::kTunnelUser.uid), group = std::to_string(nuo::test::kTunnelUser.gid);
    // The loop covers whatever children the service has, so a further program started by it would
    // have to meet the same rules.
    for (const auto& [name, pid] : programs) {
        auto fields = statusOf(pid);
        // The four numbers are the real, effective, saved and filesystem ids. A saved id left at
        // root would let the program take its rights back.
        EXPECT_EQ(fields["Uid"], user + "\t" + user + "\t" + user + "\t" + user) << name;
        EXPECT_EQ(fields["Gid"], group + "\t" + group + "\t" + group + "\t" + group) << name;
        EXPECT_EQ(fields["Groups"], group + " ") << name;
        EXPECT_EQ(fields["CapEff"], "0000000000000000") << name;
        EXPECT_EQ(fields["CapPrm"], "0000000000000000") << name;
        // Go's runtime blocks some signals of its own at times; none of those the service blocks.
        const unsigned long blocked = std::stoul(fields["SigBlk"], nullptr, 16);
        // Signal n is bit n-1 of the mask: SIGTERM is 15, so its bit is 1 << 14, or 0x4000.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(blocked & (1UL << (sig - 1)), 0u) << name << " " << sig;
        EXPECT_EQ(fields["NoNewPrivs"], "1") << name;
    }
    // The helper that stands in for tun2socks is held to the stricter rule of an entirely empty
    // mask.
    EXPECT_EQ(statusOf(programs.at("tun2socks"))["SigBlk"], "0000000000000000");
    // tun2socks carries the adapter the service made and handed over.
    std::error_code ec;
    // With `ec` a link that cannot be read gives an empty path, so the check fails with a message
    // and does not throw.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(programs.at("tun2socks")) + "/fd/3", ec),
              "/dev/net/tun");

    // A zombie counts as ended: it runs no more code and only waits for its parent to collect it.
    const auto ended = [](pid_t pid) {
        auto fields = statusOf(pid);
        return fields.empty() || fields["State"].starts_with("Z");
    };
    // An unblocked signal could still be ignored, so the mask checks above are backed by a real
    // SIGTERM.
    ASSERT_EQ(kill(programs.at("tun2socks"), SIGTERM), 0);
    EXPECT_TRUE(ns::eventually([&] { return ended(programs.at("tun2socks")); })) << "SIGTERM did not end tun2socks";

    // Whatever way the service ends, its programs end with it.
    service.end(SIGKILL);
    EXPECT_TRUE(ns::eventually([&] { return ended(programs.at("xray")); })) << "xray outlived the service";
}

TEST(TunnelService, StopTakesTheTunnelDown) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE_WITH_VLESS();
    const auto base = prepareInside();
    // The baseline for the routes after the stop; it has to be read before the service can change
    // them.
    const auto before = ns::mainRoutes();
    ServiceProcess service({(base / "nuo-vpnd").string()}, "/run/nuo-vpn/nuo-vpnd.sock");
    // Both requests share one connection and are sent in this order, so the kill switch is already
    // on when the tunnel is set up.
    auto answers = exchange(service.socket(), kMember,
                            {R"({"id":1,"method":"SetKillSwitch","args":[true]})",
                             R"({"id":2,"method":"Connect","args":[")" + kLink + R"(","Test"]})"});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], R"({"id":2,"result":null})");
    // The rules and the record must exist now, or their absence after the stop would prove
    // nothing.
    EXPECT_TRUE(tableHasRules());
    const std::string record = std::string(kServiceState) + "/held-block";
    EXPECT_TRUE(std::filesystem::exists(record));
    // end returns only when the process is gone, so the checks below need no waiting. It gives -1
    // for a death by signal, so 0 also shows that the service handled SIGTERM and exited by
    // itself.
    EXPECT_EQ(service.end(SIGTERM), 0);
    // A stop lifts the block, and leaves no record of it for a next start.
    EXPECT_FALSE(tableExists());
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(tunExists());
    EXPECT_EQ(ns::mainRoutes(), before);
    EXPECT_EQ(ns::readFile("/etc/resolv.conf"), ns::kOriginalResolvConf);
    EXPECT_FALSE(std::filesystem::exists(service.socket()));
}

TEST(TunnelService, TurnsOutsidersAwayAndSurvivesHostileRequests) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE();
    const auto base = prepareInside();
    const auto routes = ns::mainRoutes();
    // This file appears only if some shell runs the text of a request, so its absence at the end
    // shows that none did.
    const std::string sentinel = ns::tmpDir() + "/pwned";
    ServiceProcess service({(base / "nuo-vpnd").string()}, "/run/nuo-vpn/nuo-vpnd.sock");
    const std::string status = R"({"id":9,"method":"Status","args":[]})";

    // The socket's mode keeps outsiders off; with it opened up, the service itself turns them
    // away before it reads what they sent.
    EXPECT_EQ(exchange(service.socket(), kOutsider, {status}), std::vector<std::string>{"connect: EACCES"});
    // Opening the mode takes the first barrier away, so the next answer can come only from the
    // service's own check. Its id is null because the request was not read.
    chmod(service.socket().c_str(), 0777);
    EXPECT_EQ(exchange(service.socket(), kOutsider, {status}),
              std::vector<std::string>{
                  R"({"id":null,"error":"permission denied: only root and members of the group nuo-vpn may use the tunnel service"})"});
    chmod(service.socket().c_str(), 0770);

    // The raw form goes into the user and host parts. The percent-encoded form below goes into the
    // query and the name, where decoding turns %24%28 into $( and %3B into a semicolon.
    const std::string hostile = "$(touch " + sentinel + ");nft flush ruleset`touch " + sentinel + "`";
    const std::string esc = "%24%28touch%20" + sentinel + "%29%3Bnft%20flush%20ruleset";
    const std::string everyField = "vless://" + hostile + "@" + hostile + ":443?type=" + esc + "&security=" + esc +
                                   "&sni=" + esc + "&path=" + esc + "&host=" + esc + "&dns=" + esc + "#" + esc;
    // The limits are passed on purpose: the long link has 8 + 9000 = 9008 bytes against 8192, and
    // the longest line has 1 << 20 = 1048576 characters. The plain Status request comes last to
    // show that the same connection still works after all of them.
    struct Case {
        std::string line;
        std::string answer;  // the whole answer, or its start when it ends in "..."
    } cases[] = {
        {"this is not json", R"({"id":null,"error":"invalid request: not a JSON object"})"},
        {"[1,2]", R"({"id":null,"error":"invalid request: not a JSON object"})"},
        {R"({"id":{"x":1},"method":"Status"})", R"({"id":null,"error":"invalid request: \"id\" must be an integer or a short text"})"},
        {R"({"id":1,"method":"Reboot","args":[]})", R"({"id":1,"error":"unknown method \"Reboot\""})"},
        {R"({"id":2,"method":"Status","args":{"a":1}})", R"({"id":2,"error":"invalid request: \"args\" must be an array"})"},
        {R"({"id":3,"method":"SetKillSwitch","args":["true; nft flush ruleset"]})",
         R"({"id":3,"error":"argument 1 of SetKillSwitch must be a boolean"})"},
        {R"({"id":4,"method":"Connect","args":[)" + nlohmann::json(everyField).dump() + R"x(,"$(reboot)"]})x",
         R"({"id":4,"error":"invalid link: invalid IP address: ...)"},
        {R"({"id":5,"method":"Connect","args":[")" + kLink + R"(","a\u0007b"]})",
         R"({"id":5,"error":"name must be printable UTF-8 text"})"},
        {R"({"id":6,"method":"Connect","args":["vless://)" + std::string(9000, 'a') + R"(","x"]})",
         R"({"id":6,"error":"link longer than 8192 bytes"})"},
        {R"({"id":7,"method":"Connect","args":[")" + kLink + R"("]})", R"({"id":7,"error":"Connect takes 2 arguments, got 1"})"},
        {R"({"id":10,"method":"InstallUpdate","args":[42]})", R"({"id":10,"error":"argument 1 of InstallUpdate must be a text"})"},
        {R"({"id":11,"method":"InstallUpdate","args":["file:///etc/shadow"]})",
         R"({"id":11,"error":"the update's address must be an http or https address"})"},
        {std::string(1 << 20, '{'), R"({"id":null,"error":"request line too long"})"},
        {status, R"({"id":9,"result":{"state":"disconnected",...)"},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    auto answers = exchange(service.socket(), kMember, lines);
    // One answer per line, in the order sent. The loop indexes `cases` by the answer's position,
    // so a different count has to stop the test here.
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string& want = cases[i].answer;
        // The three dots are cut off and the rest is compared as a prefix, for answers whose end
        // is not fixed by the test.
        if (want.ends_with("...")) EXPECT_TRUE(answers[i].starts_with(want.substr(0, want.size() - 3))) << answers[i];
        else EXPECT_EQ(answers[i], want) << cases[i].line.substr(0, 80);
    }

    // A thousand clients that come and go, some in the middle of a line.
    for (int batch = 0; batch < 10; ++batch) {
        // Ten batches of 100 clients. Each batch stays open until its last client has been made,
        // then all are closed together. Every second one that connects leaves 13 bytes without a
        // line end, so the service holds an unfinished request when the socket closes.
        std::vector<int> fds;
        for (int i = 0; i < 100; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, service.socket().c_str(), sizeof addr.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && i % 2 == 0) {
                (void)!write(fd, R"({"id":1,"meth)", 13);
            }
            fds.push_back(fd);
        }
        for (int fd : fds) close(fd);
    }

    EXPECT_TRUE(service.running());
    // A live process is not enough: a new client must still get a proper answer.
    auto after = exchange(service.socket(), kMember, {status});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].starts_with(R"({"id":9,"result":{"state":"disconnected")")) << after[0];
    EXPECT_EQ(ns::mainRoutes(), routes);
    EXPECT_FALSE(tableExists());
    EXPECT_FALSE(tunExists());
    EXPECT_FALSE(std::filesystem::exists(sentinel));
    EXPECT_EQ(ns::sh("pgrep -x xray; pgrep -x tun2socks").output, "");
}

// ---- diagnostics ----
// A member's program asks the service for the bundle's tunnel side: the routes, our table, the
// redacted Xray configuration and the service's own log come back and land in the user's archive;
// the service's log is root's alone and holds no secret.
TEST(TunnelService, DiagnosticsComeFromTheServiceIntoTheUsersBundle) {
    NUO_RUN_INSIDE_CLIENT_NAMESPACE_WITH_VLESS();
    const auto base = prepareInside();
    ServiceProcess service({(base / "nuo-vpnd").string()}, "/run/nuo-vpn/nuo-vpnd.sock");
    // Lets an outsider reach the service once, so that its log gets the refusal looked for below.
    // The mode is put back before the real user starts.
    chmod(service.socket().c_str(), 0777);
    (void)exchange(service.socket(), kOutsider, {R"({"id":1,"method":"Diagnostics","args":[]})"});
    chmod(service.socket().c_str(), 0770);

    const std::string home = ns::tmpDir() + "/home-diag";
    auto host = userHost(kMember, service.socket(), home);
    // Without the kill switch there would be no blocking rule for the bundle to show.
    EXPECT_EQ(call(*host, 1, "SetKillSwitch", "[true]"), R"("result":null})");
    std::string added = call(*host, 2, "AddCustomServer", R"(["Mine",")" + kLink + R"("])");
    ASSERT_TRUE(added.starts_with(R"("result":{"id":")")) << added;
    const std::string id = added.substr(std::string(R"("result":{"id":")").size(), 36);
    EXPECT_EQ(call(*host, 3, "ConnectCustomServer", "[\"" + id + "\"]"), R"("result":null})");
    ASSERT_TRUE(heard(*host, R"({"event":"vpn:state","data":"connected"})"));

    const std::string saved = call(*host, 4, "SaveDiagnostics");
    ASSERT_TRUE(saved.starts_with(R"("result":")")) << saved;
    // call cut off the opening brace with the id, so it is put back to make a JSON object again.
    // Parsing also undoes any escapes in the path.
    const std::string file = nlohmann::json::parse("{" + saved)["result"].get<std::string>();
    EXPECT_TRUE(file.starts_with(home)) << file;
    ASSERT_EQ(ns::sh("unzip -tq '" + file + "'").status, 0);
    // Prints one entry of the archive to standard output. The path stands in single quotes, so it
    // must not contain one.
    auto member = [&](const std::string& name) { return ns::sh("unzip -p '" + file + "' '" + name + "'").output; };
    EXPECT_NE(member("routes.txt").find("0.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN metric 3"), std::string::npos)
        << member("routes.txt");
    EXPECT_NE(member("killswitch.txt").find("comment \"NUO KS Block All Out\""), std::string::npos);
    EXPECT_NE(member("xray-config.json").find("\"id\": \"[redacted]\""), std::string::npos) << member("xray-config.json");
    const std::string serviceLog = member("nuo-vpnd.log");
    // The log in the bundle must already name the Diagnostics request, so the service has to
    // record a request before it copies its log. Uid 65534 is kMember's.
    for (const char* event : {"service started", "refused a client: permission denied", "request SetKillSwitch on",
                              "request Connect from uid 65534", "tunnel state connected", "request Diagnostics"})
        EXPECT_NE(serviceLog.find(event), std::string::npos) << event << "\n" << serviceLog;
    const std::string all = ns::sh("cat '" + file + "'").output;
    EXPECT_EQ(all.find(ns::kVlessUser), std::string::npos);

    struct stat st{};
    // Read from the disk and not from the bundle: only the owner may read the log or enter its
    // directory.
    ASSERT_EQ(stat("/var/lib/nuo-vpn/nuo-vpnd.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat("/var/lib/nuo-vpn", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ns::readFile("/var/lib/nuo-vpn/nuo-vpnd.log").find(ns::kVlessUser), std::string::npos);

    // Root's tool describes the service's connection too, not a tunnel of its own that is down.
    const std::string rootHome = ns::tmpDir() + "/home-root";
    // An empty XDG_CONFIG_HOME counts as unset, so the tool's settings come from the new HOME.
    // Error output is joined in so that a failure shows its reason.
    auto tool = ns::sh("mkdir -p '" + rootHome + "' && HOME='" + rootHome + "' XDG_CONFIG_HOME= '" + std::string(NUO_VPN_TOOL) + "' diagnose '" +
                       rootHome + "/bundle.zip' 2>&1");
    ASSERT_EQ(tool.status, 0) << tool.output;
    const std::string rootFile = rootHome + "/bundle.zip";
    auto rootMember = [&](const std::string& name) {
        return ns::sh("unzip -p '" + rootFile + "' '" + name + "'").output;
    };
    // The host is still connected at this point; its Disconnect has to stay after the tool's run.
    EXPECT_NE(rootMember("summary.txt").find(R"("state": "connected")"), std::string::npos) << rootMember("summary.txt");
    EXPECT_NE(rootMember("nuo-vpnd.log").find("request Diagnostics"), std::string::npos);
    EXPECT_EQ(call(*host, 5, "Disconnect"), R"("result":null})");
}
