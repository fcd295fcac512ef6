// Sign-in, account, regions, settings and connections against the real dev service.
#include <gtest/gtest.h>

#include "api/auth.h"
#include "dev_service.h"

namespace nuo::api {
namespace {

using testing::DevService;

// Drives AuthManager over HTTP against a DevService that is started afresh for each test, so
// accounts, faults and the request log don't carry over. A test calls the manager, then checks
// three places: the returned result or error text, the token held by the shared client, and the
// requests the service logged. Answers the real service would not give are scripted with
// cannedAnswer before the call that is to receive them, and accounts or region links are prepared
// through the control paths. Login comes first in most flows, because the manager keeps its
// credentials as the pending login for the code calls, and its token authorises the account calls.
class Auth : public ::testing::Test {
protected:
    void SetUp() override {
        // start returns an error text, empty on success. A fatal failure in SetUp makes gtest skip
        // the test body, so no test runs with client or auth still null.
        const std::string err = svc.start();
        ASSERT_EQ(err, "") << err;
        client = svc.client(3, std::chrono::milliseconds(50));
        // The manager works on this very client: a login through auth shows up in
        // client->GetToken(), so the client has to be built first.
        auth = std::make_unique<AuthManager>(*client);
    }
    // Adds one for each logged request where both method and path match. The log covers the whole
    // test, so a later count includes the earlier calls.
    std::size_t count(const std::string& method, const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : svc.requests()) n += r["method"] == method && r["path"] == path;
        return n;
    }
    // ASSERT_TRUE returns from this helper only. After a failed sign-in the calling test is marked
    // as failed but still carries on with its next line.
    void signIn() {
        auto u = auth->Login(DevService::kDemoEmail, DevService::kPassword);
        ASSERT_TRUE(u) << u.error().text();
    }
    // Members are destroyed from the bottom up: the manager goes before the client it uses, and
    // the service goes last.
    DevService svc;
    std::unique_ptr<Client> client;
    std::unique_ptr<AuthManager> auth;
};

// The escaped bytes keep the comparison independent of the source file's encoding. The space after
// the last one also ends the hex escape, which would otherwise swallow a following hex digit.
constexpr char kNoPending[] = "no pending login \xE2\x80\x94 call Login first";

TEST_F(Auth, PasswordLoginFetchRestoreAndLogout) {
    auto u = auth->Login(DevService::kDemoEmail, DevService::kPassword);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->Email, DevService::kDemoEmail);
    EXPECT_FALSE(u->UserID.empty());
    // The count depends on the day the test runs, so one day either side of 30 is accepted.
    EXPECT_GE(u->DaysLeft, 29);
    EXPECT_LE(u->DaysLeft, 31);
    // Taken before Logout empties the client. Restoring it further down succeeds, so Logout
    // forgets the session on this side while the service still accepts the token.
    const std::string token = client->GetToken();
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(auth->GetUser(), u.value());
    EXPECT_FALSE(auth->GetPending2FA());

    auto fetched = auth->FetchUser();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->UserID, u->UserID);

    auth->Logout();
    EXPECT_EQ(client->GetToken(), "");
    EXPECT_FALSE(auth->GetUser());

    auto restored = auth->RestoreToken(token);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(restored->UserID, u->UserID);
    EXPECT_EQ(client->GetToken(), token);

    // The client holds a good token at this point. The empty token afterwards shows that a refused
    // restore ends signed out and does not fall back to the earlier session.
    auto rejected = auth->RestoreToken("not-a-session");
    EXPECT_EQ(rejected.error().text(), "unauthorized");
    EXPECT_EQ(client->GetToken(), "");
}

TEST_F(Auth, WrongPasswordKeepsThePendingLogin) {
    auto u = auth->Login(DevService::kDemoEmail, "wrong");
    EXPECT_EQ(u.error().text(), "Email or password is incorrect");
    EXPECT_EQ(client->GetToken(), "");
    // The pending credentials of that attempt stay, so a code request still goes out.
    ASSERT_TRUE(auth->SendEmailCode());
    // SendEmailCode is itself a POST to the login path, so the total is two: the failed attempt
    // and the code request.
    EXPECT_EQ(count("POST", "/auth/login"), 2u);
}

// The signal arrives as an error text, "2fa_required:" followed by the methods joined with commas,
// and the same choice is kept in GetPending2FA as an {email, app} pair.
TEST_F(Auth, SecondFactorSignalListsTheMethods) {
    auto real = auth->Login(DevService::kEmailCodeAccount, DevService::kPassword);
    EXPECT_EQ(real.error().text(), "2fa_required:email");
    EXPECT_EQ(auth->GetPending2FA(), (TwoFAInfo{true, false}));
    // The first login was never finished; a new one simply replaces its pending methods.
    real = auth->Login(DevService::kAppCodeAccount, DevService::kPassword);
    EXPECT_EQ(real.error().text(), "2fa_required:app");
    EXPECT_EQ(auth->GetPending2FA(), (TwoFAInfo{false, true}));

    struct Case {
        std::string body;
        std::string want;
        TwoFAInfo pending;
    };
    // When the content names no usable method, both are offered so that the user is not stuck.
    // That covers missing, null, text and all-false content. One flag of the wrong type spoils the
    // whole object: "yes" for e-mail gives both, although the app flag is readable. A flag that is
    // merely absent counts as false, as in the last row.
    const Case cases[] = {
        {R"({"isError":true,"type":30004,"content":{"isEmailTwoFactor":false,"isAppTwoFactor":true}})",
         "2fa_required:app", {false, true}},
        {R"({"isError":true,"type":30004,"content":{"isEmailTwoFactor":true,"isAppTwoFactor":true}})",
         "2fa_required:email,app", {true, true}},
        {R"({"isError":true,"type":30004})", "2fa_required:email,app", {true, true}},
        {R"({"isError":true,"type":30004,"content":null})", "2fa_required:email,app", {true, true}},
        {R"({"isError":true,"type":30004,"content":{"isEmailTwoFactor":false,"isAppTwoFactor":false}})",
         "2fa_required:email,app", {true, true}},
        {R"({"isError":true,"type":30004,"content":"email"})", "2fa_required:email,app", {true, true}},
        {R"({"isError":true,"type":30004,"content":{"isEmailTwoFactor":"yes","isAppTwoFactor":true}})",
         "2fa_required:email,app", {true, true}},
        // The signal counts whatever the envelope's error flag says.
        {R"({"isError":false,"type":30004,"content":{"isEmailTwoFactor":true}})", "2fa_required:email", {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        svc.cannedAnswer("POST", "/auth/login", 400, c.body);
        auto r = auth->Login(DevService::kDemoEmail, DevService::kPassword);
        EXPECT_EQ(r.error().text(), c.want);
        EXPECT_EQ(auth->GetPending2FA(), c.pending);
    }
}

TEST_F(Auth, EmailCodeWrongThenRightWithoutANewLogin) {
    // Neither call has credentials to work with before a Login, so both are refused with the same
    // text.
    EXPECT_EQ(auth->SendEmailCode().error().text(), kNoPending);
    EXPECT_EQ(auth->VerifyEmailCode("123456").error().text(), kNoPending);

    EXPECT_EQ(auth->Login(DevService::kEmailCodeAccount, DevService::kPassword).error().text(), "2fa_required:email");
    ASSERT_TRUE(auth->SendEmailCode());
    const std::string code = svc.emailCode(DevService::kEmailCodeAccount);
    ASSERT_EQ(code.size(), 4u);
    EXPECT_TRUE(svc.printed("e-mail code for email2fa@nuo.local: " + code));

    // Must differ from the real code: a code of "0000" is tried as "1111", any other code as
    // "0000".
    const std::string wrong = code == "0000" ? "1111" : "0000";
    EXPECT_EQ(auth->VerifyEmailCode(wrong).error().text(), "Invalid verification code");
    EXPECT_EQ(client->GetToken(), "");
    // The wrong attempt used up neither the code nor the pending login, so the right code works
    // without another Login. Success then clears the pending login, and a repeat of the same code
    // fails.
    auto u = auth->VerifyEmailCode(code);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->Email, DevService::kEmailCodeAccount);
    EXPECT_FALSE(client->GetToken().empty());
    EXPECT_FALSE(auth->GetPending2FA());
    EXPECT_EQ(auth->VerifyEmailCode(code).error().text(), kNoPending);

    // The last logged request is still the successful verification, so the refused repeat sent
    // nothing.
    const auto log = svc.requests();
    const auto& last = log.back();
    // Verifying repeats the full credentials along with the code. Both sides are compared as
    // parsed JSON, so key order doesn't matter.
    EXPECT_EQ(nlohmann::json::parse(last["body"].get<std::string>()),
              (nlohmann::json{{"email", DevService::kEmailCodeAccount}, {"password", DevService::kPassword},
                              {"verify_type", "email"}, {"code", code}}));
}

TEST_F(Auth, AuthenticatorCode) {
    EXPECT_EQ(auth->Login(DevService::kAppCodeAccount, DevService::kPassword).error().text(), "2fa_required:app");
    // The code is computed by the test helper, so unlike the e-mail flow no request for a code
    // comes first.
    auto u = auth->VerifyAppCode(svc.totp(DevService::kAppCodeAccount));
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_TRUE(u->IsAppTwoFactor);
}

TEST_F(Auth, LoginAnswerShapes) {
    const std::string user = R"({"userId":"u9","email":"x@y.z","subscriptionExpiresAt":"not a date","daysLeft":12})";
    // Both tokens: "accessToken" wins; the account in the answer is used as is.
    svc.cannedAnswer("POST", "/auth/login", 200,
                     R"({"isError":false,"type":0,"content":{"accessToken":"A","token":"B","user":)" + user + "}}");
    auto u = auth->Login("x@y.z", "pw");
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(client->GetToken(), "A");
    EXPECT_EQ(u->UserID, "u9");
    EXPECT_EQ(u->DaysLeft, 12);  // unreadable expiry: the service's value stands
    // The answer already held the account, so no separate request for it may go out.
    EXPECT_EQ(count("GET", "/auth/me"), 0u);

    // Without an account: one more request for it, with the new token.
    svc.cannedAnswer("POST", "/auth/login", 200, R"({"isError":false,"type":0,"content":{"token":"T2"}})");
    // A canned answer serves one request. This one is used up by the login below, so after the T3
    // login the real service answers the account request and turns the token down.
    svc.cannedAnswer("GET", "/auth/me", 200, R"({"isError":false,"type":0,"content":)" + user + "}");
    u = auth->Login("x@y.z", "pw");
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(count("GET", "/auth/me"), 1u);
    EXPECT_EQ(svc.requests().back()["headers"]["Authorization"], "Bearer T2");

    // Without an account, and the account request fails: the error, yet the token stays.
    svc.cannedAnswer("POST", "/auth/login", 200, R"({"isError":false,"type":0,"content":{"token":"T3"}})");
    EXPECT_EQ(auth->Login("x@y.z", "pw").error().text(), "unauthorized");  // T3 is no real session
    EXPECT_EQ(client->GetToken(), "T3");

    struct Bad {
        std::string content;
        std::string want;  // exact, or a prefix ending in ": "
    };
    // Empty and absent tokens count the same. In the last row the token is fine, but an unreadable
    // account still fails the whole login.
    const Bad bad[] = {
        {R"({"accessToken":"","token":""})", "no token in login response"},
        {R"({})", "no token in login response"},
        {R"("text")", "parse login response: "},
        {R"({"token":5})", "parse login response: "},
        {R"({"token":"T","user":{"balance":"much"}})", "parse login response: "},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.content);
        svc.cannedAnswer("POST", "/auth/login", 200, R"({"isError":false,"type":0,"content":)" + b.content + "}");
        auto r = auth->Login("x@y.z", "pw");
        ASSERT_FALSE(r);
        if (b.want.ends_with(": ")) {
            EXPECT_TRUE(r.error().text().starts_with(b.want)) << r.error().text();
        } else {
            EXPECT_EQ(r.error().text(), b.want);
        }
        EXPECT_EQ(auth->SendEmailCode().error().text(), kNoPending);  // cleared on every way out
    }
    svc.cannedAnswer("GET", "/auth/me", 200, R"({"isError":false,"type":0,"content":[1]})");
    EXPECT_TRUE(auth->FetchUser().error().text().starts_with("parse user: "));
}

TEST_F(Auth, RegionsAndTheirContentShapes) {
    signIn();
    auto real = auth->GetLocations();
    ASSERT_TRUE(real) << real.error().text();
    ASSERT_EQ(real->size(), 4u);
    EXPECT_EQ((*real)[0].Alpha3, "DEU");
    EXPECT_EQ((*real)[3].Alpha3, "USA");
    // The target includes the query string, while the canned answers below are registered under
    // the bare path.
    EXPECT_EQ(svc.requests().back()["target"], "/regions?limit=100");

    struct Case {
        std::string content;
        std::string wantError;  // "" = success; a prefix ending in ": "
        std::vector<std::string> wantNames;
    };
    // The content is an array whose first element holds the list of regions. An empty or null list
    // is a success with no names, but an empty outer array or null content is an error. The two
    // prefixes tell the levels apart: "parse locations: " when the content is no array, "parse
    // locations array: " when its first element can't be read as regions. Region B has no
    // alpha3code and is still accepted.
    const Case cases[] = {
        {R"([[{"id":1,"name":"A","alpha3code":"AAA"},{"id":2,"name":"B"}],2])", "", {"A", "B"}},
        {R"([[],0])", "", {}},
        {R"([null])", "", {}},
        {R"([])", "empty locations response", {}},
        {R"(null)", "empty locations response", {}},
        {R"([{"id":1,"name":"A"}])", "parse locations array: ", {}},
        {R"([[{"id":"one"}]])", "parse locations array: ", {}},
        {R"({"data":[]})", "parse locations: ", {}},
        {R"("x")", "parse locations: ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        svc.cannedAnswer("GET", "/regions", 200, R"({"isError":false,"type":0,"content":)" + c.content + "}");
        auto r = auth->GetLocations();
        if (c.wantError.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            std::vector<std::string> names;
            for (const auto& l : *r) names.push_back(l.Name);
            EXPECT_EQ(names, c.wantNames);
        } else if (c.wantError.ends_with(": ")) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text().starts_with(c.wantError)) << r.error().text();
            // Some parser detail must follow the prefix.
            EXPECT_GT(r.error().text().size(), c.wantError.size());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.wantError);
        }
    }
}

TEST_F(Auth, SettingsRoundTripAndSaveSendsOnlyPinned) {
    signIn();
    EXPECT_EQ(auth->GetAppSettings(), AppSettings{});
    // The service keeps a theme of its own; saving the pins must not send it back.
    ASSERT_NO_THROW(svc.control("POST", "/control/reset"));
    // Sent through the client directly, because the manager's save call takes only the pins.
    ASSERT_FALSE(client->Post("/app-settings", {{"theme", "dark"}}).error);
    ASSERT_TRUE(auth->SaveAppSettings("DEU#NLD"));
    // Compared as raw text, so any additional key in the body fails the test.
    EXPECT_EQ(svc.requests().back()["body"], R"({"pinned":"DEU#NLD"})");
    // The service merges the saved pins into what it holds, so the theme set above is still there.
    EXPECT_EQ(auth->GetAppSettings(), (AppSettings{"DEU#NLD", "dark", ""}));

    auth->Logout();
    // Saving reports its failure to the caller, in contrast to reading, which falls back to empty
    // settings.
    EXPECT_EQ(auth->SaveAppSettings("X").error().text(), "unauthorized");
    // Unreachable service: empty settings, no error.
    for (int p : svc.ports) svc.fault(p, "503");
    EXPECT_EQ(auth->GetAppSettings(), AppSettings{});
}

TEST_F(Auth, ConnectionRequests) {
    signIn();
    // Gives the region a known link before any connection is requested, so that AccessURL can be
    // compared exactly.
    svc.control("POST", "/control/region-link", {{"alpha3code", "NLD"}, {"link", "vless://id@127.0.0.1:4433?security=none#t"}});
    const auto regions = auth->GetLocations();
    ASSERT_TRUE(regions);
    const Location nld = (*regions)[1];
    ASSERT_EQ(nld.Alpha3, "NLD");

    auto c = auth->GetConnection(nld.ID, "0b9f6a4e-1111-4222-8333-944455556666");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->AccessURL, "vless://id@127.0.0.1:4433?security=none#t");
    EXPECT_EQ(c->Region, nld);
    // Compared as raw text, which fixes the key order as well as the names and values.
    EXPECT_EQ(svc.requests().back()["body"],
              R"({"regionId":)" + std::to_string(nld.ID) + R"(,"d_t":"windows","d_id":"0b9f6a4e-1111-4222-8333-944455556666"})");

    // The text joins the service's message with the field detail in brackets.
    EXPECT_EQ(auth->GetConnection(999, "dev").error().text(), "Not found [regionId: unknown region]");

    struct Case {
        std::string content;
        std::string want;
    };
    // An absent link and an empty one give the same error; content of the wrong shape or type is a
    // parse error instead.
    const Case cases[] = {
        {R"({"region":{"id":1}})", "no access_url in connection response"},
        {R"({"access_url":"","region":{"id":1}})", "no access_url in connection response"},
        {R"([1])", "parse connection: "},
        {R"({"access_url":7})", "parse connection: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.content);
        svc.cannedAnswer("POST", "/xray-connections", 200, R"({"isError":false,"type":0,"content":)" + k.content + "}");
        auto r = auth->GetConnection(nld.ID, "dev");
        ASSERT_FALSE(r);
        if (k.want.ends_with(": ")) EXPECT_TRUE(r.error().text().starts_with(k.want)) << r.error().text();
        else EXPECT_EQ(r.error().text(), k.want);
    }
}

TEST_F(Auth, ServiceLimitsReachTheCaller) {
    svc.control("POST", "/control/accounts",
                {{"email", "late@nuo.local"}, {"password", "pw-late"}, {"subscriptionExpiresAt", "2020-01-01"}});
    ASSERT_TRUE(auth->Login("late@nuo.local", "pw-late"));
    // An expiry long past gives zero, not a negative count. Signing in still works; the refusal
    // comes only when a connection is requested.
    EXPECT_EQ(auth->GetUser()->DaysLeft, 0);
    EXPECT_EQ(auth->GetConnection(1, "dev").error().text(), "Subscription expired");

    svc.control("POST", "/control/accounts", {{"email", "busy@nuo.local"}, {"password", "pw-busy"}});
    ASSERT_TRUE(auth->Login("busy@nuo.local", "pw-busy"));
    // device-0 to device-4 fill the limit of five. Asking again for device-0 adds none, while
    // device-5 would be the sixth and is refused.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(auth->GetConnection(1, "device-" + std::to_string(i)));
    EXPECT_TRUE(auth->GetConnection(1, "device-0"));  // a known device is fine
    EXPECT_EQ(auth->GetConnection(1, "device-5").error().text(), "Too many devices");

    // The password is right here, so the refusal comes from the block alone.
    svc.control("POST", "/control/accounts", {{"email", "blocked@nuo.local"}, {"password", "pw"}, {"blocked", true}});
    EXPECT_EQ(auth->Login("blocked@nuo.local", "pw").error().text(), "Account is blocked");
}

}  // namespace
}  // namespace nuo::api
