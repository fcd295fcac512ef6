// The headless host as a black box: JSON lines in, JSON lines out, against the dev account
// service on free loopback ports. Every case runs twice: as root with the tunnel manager in the
// host, and as an ordinary user in the service's group with the tunnel service (in a network
// namespace of its own) behind it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "../daemon/service_process.h"
#include "app_fixture.h"
#include "host_process.h"

namespace nuo::app::testing {
namespace {

using daemon::testing::ServiceProcess;

// The parameter is true when the host reaches the tunnel through the service. GoogleTest builds a
// new fixture for each case, so home, accounts service and ids start afresh, while several run()
// calls within one case share them and see what an earlier host stored.
class Headless : public ::testing::TestWithParam<bool> {
protected:
    DevService service;
    std::filesystem::path home = uniqueDir("nuo-headless");
    // Keeps counting across the hosts of one case. SessionSelectionAndServers relies on the start
    // at 1: its second call is looked up as id 2.
    int nextId = 1;
    std::unique_ptr<ServiceProcess> tunnelService;

    void SetUp() override {
        if (!throughService()) return;
        // A skip here also skips the test body, so run() does not meet the null tunnelService;
        // TearDown still runs.
        if (geteuid() != 0) GTEST_SKIP() << "the tunnel service needs root";
        // The directory belongs to root, but in this mode the host runs as another user and keeps
        // its config and data below it.
        std::filesystem::permissions(home, std::filesystem::perms::all);
        // Its own state directory: the service's log and held-block record stay the test's.
        tunnelService = std::make_unique<ServiceProcess>(std::vector<std::string>{"unshare", "--net", NUO_VPND,
                                                                                  "--state-dir", (home / "state").string()},
                                                         (home / "run" / "nuo-vpnd.sock").string());
    }
    void TearDown() override {
        // The service goes first because its socket and state directory lie inside home.
        tunnelService.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    bool throughService() const { return GetParam(); }

    std::unique_ptr<HostProcess> run() {
        std::string bases;
        // Each URL gets a comma after it, the last one too: two bases give "a,b,".
        for (auto& b : service.baseURLs()) bases += b + ",";
        std::vector<std::string> env = {
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "NUO_TEST_BASE_URLS=" + bases,
        };
        if (!throughService()) return std::make_unique<HostProcess>(NUO_TEST_HOST, env);
        env.push_back("NUO_TEST_TUNNEL_SOCKET=" + tunnelService->socket());
        // setpriv takes its own options first and then the program to run, so the host's path has
        // to be the last argument.
        auto args = daemon::testing::asUser(daemon::testing::kMember);
        args.push_back(NUO_TEST_HOST);
        return std::make_unique<HostProcess>("setpriv", env, args);
    }
    // Sends one call and answers the text of its answer line.
    std::string call(HostProcess& h, const std::string& method, const std::string& args = "[]") {
        // args is pasted in as it is and must be the text of a JSON array. With id 3, the line
        // {"id":3,"result":null} comes back as "result":null} with its closing brace, which is why
        // the expected texts end in one. The comma in the prefix keeps id 1 from matching the
        // answer to id 10.
        int id = nextId++;
        h.send(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" + args + "}");
        std::string prefix = R"({"id":)" + std::to_string(id) + ",";
        int i = h.waitLine([&](const std::string& l) { return l.starts_with(prefix); });
        if (i < 0) return "no answer";
        return h.lines()[static_cast<std::size_t>(i)].substr(prefix.size());
    }
    // Looks only at the lines collected so far and does not wait. That is enough for a line the
    // host wrote before an answer already received, because the reader stores lines in output
    // order; for anything else use waitLine.
    static int indexOf(HostProcess& h, const std::string& line) {
        auto ls = h.lines();
        auto it = std::find(ls.begin(), ls.end(), line);
        return it == ls.end() ? -1 : static_cast<int>(it - ls.begin());
    }
};

TEST_P(Headless, SignedOutAnswersAndMalformedRequests) {
    auto h = run();
    struct Case {
        const char* method;
        const char* args;
        const char* answer;
    } cases[] = {
        {"GetUser", "[]", R"("result":null})"},
        {"GetCustomServers", "[]", R"("result":[]})"},
        {"IsLoggedIn", "[]", R"("result":false})"},
        {"GetTheme", "[]", R"("result":"system"})"},
        {"GetAppVersion", "[]", R"("result":"3.0.0"})"},
        {"GetVPNStatus", "[]",
         R"("result":{"state":"disconnected","serverName":"","serverIP":"","duration":0,"bytesUp":0,"bytesDown":0,"error":"",)"
         R"("reconnectTriesLeft":0,"blocked":false}})"},
        {"Connect", R"(["7"])", R"("error":"argument 1 of Connect must be an integer, not string"})"},
        {"SetKillSwitch", "[]", R"("error":"SetKillSwitch takes 1 argument, got 0"})"},
        {"NewApp", "[]", R"("error":"unknown method \"NewApp\""})"},
        {"ConnectCustomServer", R"(["nope"])", R"("error":"custom server not found: nope"})"},
        {"GetLocations", "[]", R"("error":"unauthorized"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(*h, c.method, c.args), c.answer) << c.method;
    h->send("this is not json");
    // 900 is far from the ids call() hands out here, 1 to 12, so neither answer can be taken for
    // the other.
    h->send(R"({"id":900,"method":7})");
    EXPECT_GE(h->waitLine([](const std::string& l) { return l == R"({"id":null,"error":"invalid request: not a JSON object"})"; }), 0);
    EXPECT_GE(h->waitLine([](const std::string& l) { return l == R"({"id":900,"error":"invalid request: \"method\" must be a string"})"; }), 0);
    EXPECT_EQ(call(*h, "GetAppVersion"), R"("result":"3.0.0"})");  // still running
    h->closeInput();
    // wait() joins the reader thread, so the list checked below is complete and a missing event is
    // really missing.
    EXPECT_EQ(h->wait(), 0);
    for (const auto& l : h->lines()) EXPECT_FALSE(l.starts_with("{\"event\":\"vpn:")) << l;  // no event from the unknown id
}

TEST_P(Headless, SessionSelectionAndServers) {
    auto h = run();
    EXPECT_TRUE(call(*h, "Login", R"(["demo@nuo.local","wrong"])").starts_with(R"("error":"Email or password is incorrect")"));
    std::string ok = call(*h, "Login", R"(["demo@nuo.local","nuo-demo-pass"])");
    EXPECT_TRUE(ok.starts_with(R"("result":{"userId":)")) << ok;
    // The event has to be in the output before the answer to the login, so it is already collected
    // when call() returns. The refused login was id 1, hence id 2 for this one.
    int event = indexOf(*h, R"({"event":"auth:loggedin","data":true})");
    int answer = h->waitLine([](const std::string& l) { return l.starts_with(R"({"id":2,"result")"); });
    EXPECT_GE(event, 0);
    EXPECT_LT(event, answer);
    auto seen = h->lines();
    // One event in total also shows that the refused login raised none.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), R"({"event":"auth:loggedin","data":true})"), 1);
    EXPECT_EQ(call(*h, "IsLoggedIn"), R"("result":true})");

    std::string regions = call(*h, "GetLocations");
    EXPECT_TRUE(regions.starts_with(R"("result":[{"id":)")) << regions;
    EXPECT_EQ(call(*h, "SetPinnedRegions", R"(["FIN#USA"])"), R"("result":null})");
    EXPECT_EQ(call(*h, "GetPinnedRegions"), R"("result":"FIN#USA"})");

    std::string added = call(*h, "AddCustomServer", R"(["Mine","vless://u@198.51.100.4:443?sni=s.example#R"])");
    // Must stop the test on failure: the substr below throws when the answer is shorter than the
    // prefix it skips.
    ASSERT_TRUE(added.starts_with(R"("result":{"id":")")) << added;
    // Takes 36 characters, the length of a UUID's text. The comparison after it covers the whole
    // answer, so an id of another length fails there. The name is the first argument, "Mine", not
    // the link's fragment "R".
    std::string id = added.substr(std::string(R"("result":{"id":")").size(), 36);
    EXPECT_EQ(added, R"("result":{"id":")" + id +
                         R"(","name":"Mine","address":"198.51.100.4","accessUrl":"vless://u@198.51.100.4:443?sni=s.example#R"}})");
    EXPECT_TRUE(call(*h, "AddCustomServer", R"(["x","nope"])").starts_with(R"("error":"invalid connection string: )"));
    EXPECT_EQ(call(*h, "ParseServerName", R"(["vless://u@198.51.100.4:443?sni=s.example"])"), R"("result":"s.example"})");
    EXPECT_EQ(call(*h, "SelectCustomServer", "[\"" + id + "\"]"), R"("result":null})");
    EXPECT_EQ(call(*h, "GetSelectedLocationName"), R"("result":"Mine"})");
    // Choosing a location drops the custom server chosen just before: its id reads back empty
    // while the location reads 7.
    EXPECT_EQ(call(*h, "SetSelectedLocationID", "[7]"), R"("result":null})");
    EXPECT_EQ(call(*h, "GetCustomServerID"), R"("result":""})");
    EXPECT_EQ(call(*h, "GetSelectedLocationID"), R"("result":7})");
    EXPECT_EQ(call(*h, "RemoveCustomServer", "[\"" + id + "\"]"), R"("result":null})");
    EXPECT_EQ(call(*h, "GetCustomServers"), R"("result":[]})");

    EXPECT_EQ(call(*h, "SetKillSwitch", "[true]"), R"("result":null})");
    EXPECT_EQ(call(*h, "GetKillSwitch"), R"("result":true})");
    EXPECT_EQ(call(*h, "SetTheme", R"(["dark"])"), R"("result":null})");
    EXPECT_EQ(call(*h, "GetTheme"), R"("result":"dark"})");

    std::string refused = call(*h, "Connect", "[424242]");
    ASSERT_TRUE(refused.starts_with(R"("error":"Failed to get connection: )")) << refused;
    // The error event carries the message without this prefix, so it is cut off here. The rest
    // stays in its JSON-escaped form and can be pasted straight into the expected line.
    std::string message = refused.substr(std::string(R"("error":"Failed to get connection: )").size());
    message = message.substr(0, message.size() - 2);  // without "}
    int connecting = indexOf(*h, R"({"event":"vpn:state","data":"connecting"})");
    int error = indexOf(*h, R"({"event":"vpn:state","data":"error"})");
    int text = indexOf(*h, R"({"event":"vpn:error","data":")" + message + "\"}");
    EXPECT_GE(connecting, 0);
    EXPECT_EQ(error, connecting + 1);
    EXPECT_EQ(text, error + 1);

    EXPECT_EQ(call(*h, "Logout"), R"("result":null})");
    EXPECT_GE(indexOf(*h, R"({"event":"auth:loggedin","data":false})"), 0);
    EXPECT_EQ(call(*h, "GetUser"), R"("result":null})");
}

TEST_P(Headless, SecondFactorByEmail) {
    auto h = run();
    // The refusal leaves a pending login in the host. The later calls pass no email or password,
    // so they must go to this same process.
    std::string first = call(*h, "Login", R"(["email2fa@nuo.local","nuo-demo-pass"])");
    EXPECT_TRUE(first.starts_with(R"("error":"2fa_required:)")) << first;
    EXPECT_EQ(call(*h, "SendEmailCode"), R"("result":null})");
    // The dev service hands out the mailed code through its control address, so no mailbox is
    // needed.
    auto code = service.control("GET", "/control/email-code?email=email2fa@nuo.local");
    ASSERT_TRUE(code.contains("code"));
    std::string ok = call(*h, "VerifyEmailCode", "[\"" + code["code"].get<std::string>() + "\"]");
    EXPECT_TRUE(ok.starts_with(R"("result":{"userId":)")) << ok;
    EXPECT_GE(indexOf(*h, R"({"event":"auth:loggedin","data":true})"), 0);
}

TEST_P(Headless, RestoreAtStartWithValidAndRejectedToken) {
    {
        // Leaving each block destroys its host, which closes the input and waits for the exit, so
        // two hosts do not use the same home at once.
        auto h = run();
        ASSERT_TRUE(call(*h, "Login", R"(["demo@nuo.local","nuo-demo-pass"])").starts_with(R"("result")"));
    }
    {
        auto h = run();
        // No request has been sent yet: the host restores the session by itself, so there is no
        // answer to order against and the test has to wait for the events.
        int updated = h->waitLine([](const std::string& l) { return l.starts_with(R"({"event":"user:updated","data":{"userId":)"); });
        int loggedIn = h->waitLine([](const std::string& l) { return l == R"({"event":"auth:loggedin","data":true})"; });
        EXPECT_GE(updated, 0);
        EXPECT_EQ(loggedIn, updated + 1);
        EXPECT_EQ(call(*h, "IsLoggedIn"), R"("result":true})");
    }
    // The fault is set on every port, since the host knows all the base URLs and could otherwise
    // be accepted at another one.
    for (int p : service.svc->ports()) service.control("POST", "/control/fault", {{"port", p}, {"mode", "401"}});
    {
        auto h = run();
        EXPECT_EQ(call(*h, "GetAppVersion"), R"("result":"3.0.0"})");
        h->closeInput();
        EXPECT_EQ(h->wait(), 0);
        for (const auto& l : h->lines()) EXPECT_FALSE(l.starts_with(R"({"event")")) << l;
    }
    // With the fault lifted, a token still stored would sign the next host in, so staying signed
    // out shows that the rejected one was discarded.
    service.control("POST", "/control/reset");
    {
        auto h = run();  // the service is back, but the token is gone
        EXPECT_EQ(call(*h, "GetAppVersion"), R"("result":"3.0.0"})");
        EXPECT_EQ(call(*h, "IsLoggedIn"), R"("result":false})");
    }
}

// The generator gives readable names for filters, such as
// Tunnel/Headless.SecondFactorByEmail/InProcess.
INSTANTIATE_TEST_SUITE_P(Tunnel, Headless, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "ThroughTheService" : "InProcess"; });

// Runs the NUO_HEADLESS program, without the fixture and its test variables, on calls that need no
// account.
TEST(HeadlessProgram, AnswersWithoutAService) {
    auto home = uniqueDir("nuo-headless-real");
    {
        HostProcess h(NUO_HEADLESS, {"XDG_CONFIG_HOME=" + (home / "c").string(), "XDG_DATA_HOME=" + (home / "d").string()});
        h.send(R"({"id":1,"method":"GetAppVersion","args":[]})");
        h.send("{");
        h.send(R"({"id":2,"method":"GetCustomServers","args":[]})");
        // Input closes without waiting for answers, so the host must still work through the queued
        // lines before it exits. The broken line in the middle must not cost the request after it
        // its answer.
        h.closeInput();
        EXPECT_EQ(h.wait(), 0);
        auto lines = h.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":1,"result":"3.0.0"})"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":null,"error":"invalid request: not a JSON object"})"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":2,"result":[]})"), lines.end());
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace nuo::app::testing
