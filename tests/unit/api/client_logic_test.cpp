// The request operation's attempt, pause and failover rules over a scripted transport (the same
// rules run against the real dev service in the integration tests).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <mutex>

#include "api/client.h"
#include "response_checks.h"

namespace nuo::api {
namespace {

using namespace std::chrono_literals;

// One scripted outcome of a send. NoResponse uses neither status nor body, and BodyError uses the
// status but not the body.
struct Step {
    enum Kind { NoResponse, BodyError, Answer } kind = Answer;
    int status = 200;
    std::string body;
};

// Plays the steps in order, one for each send. The request is recorded before the script is looked
// at, so a send past the end of the script fails like a dead connection but still shows up in
// sent, where a test can count it.
class ScriptedHttp : public platform::HttpClient {
public:
    explicit ScriptedHttp(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
    Result<platform::HttpResponse> send(const platform::HttpRequest& r) override {
        std::lock_guard lock(mu_);
        sent.push_back(r);
        if (steps_.empty()) return fail("script ended");
        Step s = steps_.front();
        steps_.pop_front();
        if (s.kind == Step::NoResponse) return fail("connection refused");
        platform::HttpResponse resp;
        resp.status = s.status;
        // A body that could not be read is still a result with a status, not a failed send. The
        // client has to tell the two apart: a failed send moves it to the next address, an
        // unreadable body does not.
        if (s.kind == Step::BodyError) resp.bodyError = Error("connection reset");
        else resp.body = s.body;
        return resp;
    }
    // Tests read this without the lock, once the client's call has returned.
    std::vector<platform::HttpRequest> sent;

private:
    std::mutex mu_;
    std::deque<Step> steps_;
};

// The host letters double as the expected values in the wantHosts column below.
const std::vector<std::string> kBases = {"http://a.test", "http://b.test", "http://c.test"};
const std::string kOk = R"({"isError":false,"type":0,"content":{"v":1}})";

// Runs one request per case and compares the full trace: the hosts asked, the pauses in order, the
// address index left behind and the error. With the option 3 there are at most four attempts and
// so three growing pauses between them. The pause function only records, so the test does not
// wait.
TEST(ClientRequest, AttemptsPausesAndFailover) {
    const Step down{Step::NoResponse, 0, ""};
    const Step readFail{Step::BodyError, 200, ""};
    const Step ok{Step::Answer, 200, kOk};
    struct Case {
        const char* name;
        std::vector<std::string> bases;
        std::vector<Step> steps;
        std::vector<std::string> wantHosts;  // the base of each request that went out
        std::vector<int> wantPausesMs;
        // The address the next request would start from. Four failed sends from index 0 go through
        // 1, 2 and 0 and end at 1, although the last request went to a.
        std::size_t wantIndex;
        std::string wantError;
    };
    // In the 429 case each answer costs a fixed 2000 ms and then the usual growing pause before
    // the next attempt: 2000+500, 2000+1000, 2000+2000, and a last 2000 with no attempt after it.
    // The empty entry uses up an attempt and its 500 ms pause without a request going out, so only
    // b appears among the hosts. The 401 case carries a good envelope to show that the status
    // decides before the body does.
    const Case cases[] = {
        {"four transport failures", kBases, {down, down, down, down},
         {"a", "b", "c", "a"}, {500, 1000, 2000}, 1, "network_error"},
        {"503 then a good answer", kBases, {{Step::Answer, 503, "x"}, ok},
         {"a", "b"}, {500}, 1, ""},
        {"every 5xx switches", kBases, {{Step::Answer, 500, ""}, {Step::Answer, 502, ""}, {Step::Answer, 599, ""}, ok},
         {"a", "b", "c", "a"}, {500, 1000, 2000}, 0, ""},
        {"401 ends at once", kBases, {{Step::Answer, 401, kOk}},
         {"a"}, {}, 0, "unauthorized"},
        {"429 pauses 2 s also after the last attempt", kBases,
         {{Step::Answer, 429, ""}, {Step::Answer, 429, ""}, {Step::Answer, 429, ""}, {Step::Answer, 429, ""}},
         {"a", "b", "c", "a"}, {2000, 500, 2000, 1000, 2000, 2000, 2000}, 1, "network_error"},
        {"unreadable bodies keep the address", kBases, {readFail, readFail, readFail, readFail},
         {"a", "a", "a", "a"}, {500, 1000, 2000}, 0, "network_error"},
        {"an entry that did not decipher is skipped like a dead address", {"", "http://b.test", "http://c.test"},
         {ok}, {"b"}, {500}, 1, ""},
        {"a 404 envelope reads like a 200", kBases, {{Step::Answer, 404, kOk}}, {"a"}, {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = std::make_shared<ScriptedHttp>(c.steps);
        std::vector<int> pauses;
        Client client(http, c.bases, Client::Options{3, 500ms, [&](std::chrono::milliseconds d) {
                                                         pauses.push_back(static_cast<int>(d.count()));
                                                     }});
        Response r = client.doRequest("GET", "/auth/me", std::nullopt);
        EXPECT_EQ(r.error.text(), c.wantError);
        std::vector<std::string> hosts;
        for (const auto& req : http->sent) hosts.push_back(req.url.substr(7, 1));
        EXPECT_EQ(hosts, c.wantHosts);
        EXPECT_EQ(pauses, c.wantPausesMs);
        EXPECT_EQ(client.urlIndex(), c.wantIndex);
        if (c.wantError.empty()) {
            ASSERT_TRUE(r.content);
            EXPECT_EQ((*r.content)["v"], 1);
        }
    }
}

// The option 7 allows eight attempts, one for each step of the script, with seven pauses between
// them. Doubling from 500 ms reaches 16000 at the sixth pause, and the seventh stays there instead
// of growing to 32000.
TEST(ClientRequest, PauseGrowsToItsCap) {
    auto http = std::make_shared<ScriptedHttp>(std::vector<Step>(8, Step{Step::NoResponse, 0, ""}));
    std::vector<int> pauses;
    Client client(http, kBases, Client::Options{7, 500ms, [&](std::chrono::milliseconds d) {
                                                     pauses.push_back(static_cast<int>(d.count()));
                                                 }});
    EXPECT_EQ(client.Get("/x").error.text(), "network_error");
    EXPECT_EQ(pauses, (std::vector<int>{500, 1000, 2000, 4000, 8000, 16000, 16000}));
}

// Feeds one answer per case through the envelope reader. The script holds a single step and the
// request count must stay 1, so neither an error envelope nor a body that does not parse may lead
// to another attempt.
TEST(ClientRequest, EnvelopeOutcomes) {
    struct Case {
        int status;
        std::string body;
        std::string wantError;       // exact, or the prefix when wantPrefix
        bool wantPrefix;
        std::int64_t wantType;
        // A JSON null is not the same as discarded: "content":null must arrive as content holding
        // null, while a missing key gives no content at all.
        nlohmann::json wantContent;  // discarded: no content
    };
    // The depth cases sit on both sides of the limit. The enclosing object counts as one level, so
    // 64 nested arrays make 65 and are refused, while 63 make 64 and pass. An error envelope keeps
    // its type and content, but a parse failure leaves type 0 and no content.
    const Case cases[] = {
        {400, R"({"isError":true,"type":20003,"content":{"x":1},"fields":[{"field":"email","message":"required"},{"field":"password"}]})",
         "Not found [email: required, password]", false, 20003, {{"x", 1}}},
        {400, R"({"isError":true,"type":20001,"fields":[{"field":"code","message":"bad"}]})",
         "Invalid verification code", false, 20001, nlohmann::json::value_t::discarded},
        {200, R"({"isError":true,"type":30004,"content":{"isAppTwoFactor":true}})",
         "Server error (code 30004)", false, 30004, {{"isAppTwoFactor", true}}},
        {200, R"({"type":7,"content":null,"unknown":1})", "", false, 7, nullptr},
        {200, R"({})", "", false, 0, nlohmann::json::value_t::discarded},
        {200, "<html>hi</html>", "parse response: ", true, 0, nlohmann::json::value_t::discarded},
        {200, "", "parse response: unexpected end of JSON input", false, 0, nlohmann::json::value_t::discarded},
        {200, R"({"isError":"yes"})", "parse response: ", true, 0, nlohmann::json::value_t::discarded},
        {200, R"({"fields":[{"field":1}]})", "parse response: ", true, 0, nlohmann::json::value_t::discarded},
        {200, R"([1,2])", "parse response: ", true, 0, nlohmann::json::value_t::discarded},
        {200, R"({"content":)" + std::string(64, '[') + std::string(64, ']') + "}",
         "parse response: exceeded max depth of 64", false, 0, nlohmann::json::value_t::discarded},
        {200, R"({"content":)" + std::string(63, '[') + std::string(63, ']') + "}", "", false, 0,
         nlohmann::json::parse(std::string(63, '[') + std::string(63, ']'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto http = std::make_shared<ScriptedHttp>(std::vector<Step>{{Step::Answer, c.status, c.body}});
        Client client(http, kBases, Client::Options{3, 500ms, [](std::chrono::milliseconds) {}});
        Response r = client.Post("/auth/login", {{"email", "a"}});
        // Where only the prefix is fixed, the parser's own wording is left open, but some detail
        // must follow the prefix.
        if (c.wantPrefix) {
            EXPECT_TRUE(r.error.text().starts_with(c.wantError)) << r.error.text();
            EXPECT_GT(r.error.text().size(), c.wantError.size());
        } else {
            EXPECT_EQ(r.error.text(), c.wantError);
        }
        EXPECT_EQ(http->sent.size(), 1u);
        EXPECT_EQ(r.type, c.wantType);
        expectContent(r, c.wantContent);
    }
}

// The first Post takes two sends, a 503 from a and a good answer from b, so the Get that follows
// is the third request in the record.
TEST(ClientRequest, HeadersBodyAndToken) {
    auto http = std::make_shared<ScriptedHttp>(std::vector<Step>{{Step::Answer, 503, ""}, {Step::Answer, 200, kOk},
                                                                 {Step::Answer, 200, kOk}});
    Client client(http, kBases, Client::Options{3, 500ms, [](std::chrono::milliseconds) {}});
    // The ordered variant keeps keys as inserted. A plain nlohmann::json sorts them and would put
    // d_t before regionId, which the exact text compared below would not match.
    nlohmann::ordered_json body;
    body["regionId"] = 5;
    body["d_t"] = "windows";
    body["tag"] = "<a&b>";
    client.SetToken("tok");
    ASSERT_FALSE(client.Post("/xray-connections", body).error);
    // An empty token takes the Authorization header away again instead of sending an empty Bearer
    // value.
    client.SetToken("");
    ASSERT_FALSE(client.Get("/auth/me").error);
    ASSERT_EQ(http->sent.size(), 3u);

    using Headers = std::vector<std::pair<std::string, std::string>>;
    const Headers base = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"X-Srv-Type", "XRAY"}};
    Headers withToken = base;
    withToken.emplace_back("Authorization", "Bearer tok");
    EXPECT_EQ(http->sent[0].headers, withToken);
    EXPECT_EQ(http->sent[2].headers, base);  // a bodiless GET carries them too
    EXPECT_EQ(http->sent[0].body, R"({"regionId":5,"d_t":"windows","tag":"\u003ca\u0026b\u003e"})");
    EXPECT_EQ(http->sent[1].body, http->sent[0].body);
    EXPECT_EQ(http->sent[0].method, "POST");
    EXPECT_EQ(http->sent[2].method, "GET");
    EXPECT_EQ(http->sent[2].body, "");
    EXPECT_EQ(http->sent[2].url, "http://b.test/auth/me");  // the switch outlives the request
}

// JSON has no form for NaN, so the call must end before the transport is reached. The error's text
// adds "marshal body: " in front, while its cause keeps the inner message alone.
TEST(ClientRequest, UnserialisableBodyIsNotSent) {
    auto http = std::make_shared<ScriptedHttp>(std::vector<Step>{});
    Client client(http, kBases);
    Response r = client.Post("/app-settings", {{"v", std::nan("")}});
    EXPECT_EQ(r.error.text(), "marshal body: json: unsupported value: NaN");
    EXPECT_EQ(r.error.cause().text(), "json: unsupported value: NaN");
    EXPECT_TRUE(http->sent.empty());
}

}  // namespace
}  // namespace nuo::api
