// The service client against the real dev service over loopback HTTP.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../unit/api/response_checks.h"
#include "dev_service.h"

namespace nuo::api {
namespace {

using namespace std::chrono_literals;
using testing::DevService;
using testing::RefusingPort;

// Scheduling slack on a loaded machine (sanitizer builds, parallel tests).
constexpr double kSlackMs = 400;

// Runs a client, or the HTTP layer under it, against a dev service with three loopback addresses,
// in several tests after making an address misbehave through fault or cannedAnswer. The checks
// look at two sides: the Response and address index that the caller sees, and the service's
// request log, whose ports and arrival times show which address was tried and how long the client
// paused. The ports are known only after a successful start, so SetUp starts the service, and a
// failed start ends the test before its body runs.
class ClientTransport : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string err = svc.start();
        ASSERT_EQ(err, "") << err;
    }
    // Arrival times (ms) and ports of the logged requests to `path`.
    std::vector<std::pair<int, double>> arrivals(const std::string& path) {
        // The log stamps arrivals in microseconds, so 1500000 becomes 1500 ms. The result keeps
        // the order of the log, oldest first.
        std::vector<std::pair<int, double>> out;
        for (const auto& r : svc.requests()) {
            if (r["path"] == path) out.emplace_back(r["port"].get<int>(), r["arrivalUs"].get<double>() / 1000.0);
        }
        return out;
    }
    DevService svc;
};

// Three retries, the default, make four attempts, and each failed one moves the client on, the
// last included. From index 1, four moves give 5, and 5 modulo 3 is the 2 expected below.
TEST_F(ClientTransport, FourFailuresVisitEveryAddressWithGrowingPauses) {
    // The fault has to outlast one request, because the second address is tried twice; the default
    // count of -1 does that.
    for (int p : svc.ports) svc.fault(p, "503");
    auto client = svc.client();
    client->switchURL();  // start from the second address: the order wraps round
    const Response r = client->Get("/auth/me");
    EXPECT_EQ(r.error.text(), "network_error");
    EXPECT_EQ(client->urlIndex(), 2u);  // four switches round three addresses

    const auto seen = arrivals("/auth/me");
    ASSERT_EQ(seen.size(), 4u);
    const int want[] = {svc.ports[1], svc.ports[2], svc.ports[0], svc.ports[1]};
    // The base delay of 500 ms doubles after each failure. Four arrivals have three gaps, so a
    // pause after the last attempt would not show here.
    const double pauses[] = {500, 1000, 2000};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i].first, want[i]) << i;
    for (std::size_t i = 0; i < 3; ++i) {
        const double gap = seen[i + 1].second - seen[i].second;
        // Arrival is stamped at the service, not on sending, so a gap can come out slightly
        // shorter than the pause itself.
        EXPECT_GE(gap, pauses[i] - 5) << i;
        EXPECT_LE(gap, pauses[i] + kSlackMs) << i;
    }
}

TEST_F(ClientTransport, UnreachableAddressSwitchesAndTheNextAnswers) {
    RefusingPort dead;
    ASSERT_NE(dead.port, 0);
    // Only the first address is dead. The client's index 1 is therefore also the service's port 1,
    // which the checks below rely on.
    Client client(Client::makeServiceHttpClient(),
                  {"http://127.0.0.1:" + std::to_string(dead.port), svc.url(1), svc.url(2)});
    const auto started = std::chrono::steady_clock::now();
    const Response r = client.Post("/auth/login", {{"email", DevService::kDemoEmail}, {"password", DevService::kPassword}});
    const double tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_GE(tookMs, 500);
    EXPECT_EQ(client.urlIndex(), 1u);
    const auto seen = arrivals("/auth/login");
    // The refused attempt never reached a server, so the log holds just the one that was answered.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, svc.ports[1]);
}

TEST_F(ClientTransport, A503ThenAGoodAnswerMovesLaterRequestsToTheNextAddress) {
    // The fault is used up by one request, so the first address would answer well again. The
    // second Get going to ports[1] thus shows that the client stays where it last succeeded.
    svc.fault(svc.ports[0], "503", 1);
    auto client = svc.client();
    const Response first = client->Get("/apps");
    ASSERT_FALSE(first.error) << first.error.text();
    ASSERT_TRUE(first.content);
    EXPECT_TRUE((*first.content).contains("data"));
    const Response second = client->Get("/apps");
    ASSERT_FALSE(second.error);

    const auto seen = arrivals("/apps");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, svc.ports[0]);
    EXPECT_EQ(seen[1].first, svc.ports[1]);
    EXPECT_EQ(seen[2].first, svc.ports[1]);
    EXPECT_GE(seen[1].second - seen[0].second, 495);
    EXPECT_LE(seen[1].second - seen[0].second, 500 + kSlackMs);
}

// A 401 is an answer about the caller, not about the address: neither another try nor a switch
// follows, and dropping the token is left to the code above the client.
TEST_F(ClientTransport, A401IsOneAttemptWithoutSwitchAndKeepsTheToken) {
    svc.fault(svc.ports[0], "401");
    auto client = svc.client();
    client->SetToken("kept");
    const Response r = client->Get("/regions?limit=100");
    EXPECT_EQ(r.error.text(), "unauthorized");
    EXPECT_EQ(client->urlIndex(), 0u);
    EXPECT_EQ(client->GetToken(), "kept");
    // The log keeps the path without its query, so the limit parameter is not part of the match.
    EXPECT_EQ(arrivals("/regions").size(), 1u);
}

TEST_F(ClientTransport, A429OnTheLastAttemptStillPausesBeforeGivingUp) {
    svc.fault(svc.ports[0], "429");
    // No retries means a single attempt, so the whole time measured below is that attempt plus the
    // pause after it. The address still moves on, from 0 to 1.
    auto client = svc.client(/*maxRetries=*/0);
    const auto started = std::chrono::steady_clock::now();
    const Response r = client->Get("/apps");
    const double tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.error.text(), "network_error");
    EXPECT_GE(tookMs, 2000);
    EXPECT_LE(tookMs, 2000 + kSlackMs + 500);
    EXPECT_EQ(client->urlIndex(), 1u);
    EXPECT_EQ(arrivals("/apps").size(), 1u);
}

TEST_F(ClientTransport, RefusalsComeWithTheirContentAndType) {
    struct Case {
        int status;
        std::string body;
        std::string wantError;
        std::int64_t wantType;
        nlohmann::json wantContent;
    };
    // In the first case a field with a message becomes "email: required" and one without shows its
    // bare name. The second has a field too, yet its type gives a text with no list. The third is
    // a 404 that is not an error, because isError decides and not the status. The last has no
    // content key, marked by a discarded value to keep it apart from the explicit null of the
    // second.
    const Case cases[] = {
        {400, R"({"isError":true,"type":20003,"content":{"x":1},"fields":[{"field":"email","message":"required"},{"field":"password"}]})",
         "Not found [email: required, password]", 20003, {{"x", 1}}},
        {400, R"({"isError":true,"type":20001,"content":null,"fields":[{"field":"code","message":"invalid"}]})",
         "Invalid verification code", 20001, nullptr},
        {404, R"({"isError":false,"type":0,"content":{"y":2}})", "", 0, {{"y", 2}}},
        {403, R"({"isError":true,"type":42})", "Server error (code 42)", 42, nlohmann::json::value_t::discarded},
    };
    auto client = svc.client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The canned answer holds for one request, so each round sets its own just before posting.
        svc.cannedAnswer("POST", "/app-settings", c.status, c.body);
        const Response r = client->Post("/app-settings", {{"pinned", "DEU"}});
        EXPECT_EQ(r.error.text(), c.wantError);
        EXPECT_EQ(r.type, c.wantType);
        expectContent(r, c.wantContent);
    }
    EXPECT_EQ(arrivals("/app-settings").size(), std::size(cases));  // no retries

    // The real service's own refusal.
    const Response wrong = client->PostWithType("/auth/login", {{"email", DevService::kDemoEmail}, {"password", "nope"}});
    EXPECT_EQ(wrong.error.text(), "Email or password is incorrect");
    EXPECT_EQ(wrong.type, 30003);
}

TEST_F(ClientTransport, A200WithoutJsonIsAParseErrorWithoutRetry) {
    svc.fault(svc.ports[0], "garbage");
    auto client = svc.client();
    const Response r = client->Get("/apps");
    EXPECT_TRUE(r.error.text().starts_with("parse response: ")) << r.error.text();
    // Something must follow the prefix, so that the message also says what was wrong with the
    // text.
    EXPECT_GT(r.error.text().size(), std::string("parse response: ").size());
    EXPECT_EQ(arrivals("/apps").size(), 1u);
    EXPECT_EQ(client->urlIndex(), 0u);
}

TEST_F(ClientTransport, HeadersReachTheServiceAlsoWithoutBody) {
    auto client = svc.client();
    client->SetToken("t0k");
    ASSERT_FALSE(client->Get("/apps").error);
    ASSERT_FALSE(client->Post("/auth/login", {{"email", DevService::kDemoEmail}, {"password", DevService::kPassword}}).error);
    const auto log = svc.requests();
    // Exactly two entries also shows that control requests, such as the one reading this log, are
    // not logged. The GET comes first, the POST second.
    ASSERT_EQ(log.size(), 2u);
    for (const auto& r : log) {
        SCOPED_TRACE(r["method"].get<std::string>());
        // A missing header reads as empty text here and fails the comparison instead of throwing.
        EXPECT_EQ(r["headers"].value("Content-Type", ""), "application/json");
        EXPECT_EQ(r["headers"].value("Accept", ""), "application/json");
        EXPECT_EQ(r["headers"].value("X-Srv-Type", ""), "XRAY");
        EXPECT_EQ(r["headers"].value("Authorization", ""), "Bearer t0k");
    }
    EXPECT_EQ(log[0]["body"], "");
    // Both sides are compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(log[1]["body"].get<std::string>()),
              (nlohmann::json{{"email", DevService::kDemoEmail}, {"password", DevService::kPassword}}));
}

TEST_F(ClientTransport, HttpSeamStreamsBodiesHonoursTheTimeoutAndIgnoresEnvironmentProxies) {
    RefusingPort deadProxy;
    // The variables are set before the client is made, so they would be noticed whether they are
    // read at creation or on each send. A client that obeyed them would be refused by the dead
    // port.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(deadProxy.port)).c_str(), 1);
    setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(deadProxy.port)).c_str(), 1);
    auto http = Client::makeServiceHttpClient();

    std::string streamed;
    platform::HttpRequest get;
    get.url = svc.url(0) + "/help";
    // With a receiver set the pieces go to it alone and the body of the response stays empty.
    get.onBody = [&](std::string_view piece) {
        streamed.append(piece);
        return true;
    };
    auto r = http->send(get);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_NE(streamed.find("<h1>NUO VPN help</h1>"), std::string::npos);

    // Returning false stops the transfer. The send still counts as answered, and only bodyError
    // tells that the body was cut off.
    get.onBody = [](std::string_view) { return false; };
    r = http->send(get);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->bodyError);

    get.onBody = nullptr;
    get.url = svc.url(0) + "/ip";
    r = http->send(get);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "127.0.0.1\n");

    svc.fault(svc.ports[1], "delay", -1, 1500);
    platform::HttpOptions quick;
    quick.timeout = 300ms;
    auto impatient = platform::newHttpClient(quick);
    get.url = svc.url(1) + "/ip";
    const auto started = std::chrono::steady_clock::now();
    r = impatient->send(get);
    EXPECT_FALSE(r);
    // The limit lies between the 300 ms timeout and the 1500 ms delay, so passing it means the
    // timeout ended the request and not a late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
}

}  // namespace
}  // namespace nuo::api
