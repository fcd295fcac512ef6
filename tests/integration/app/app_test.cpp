/*
 * Drives one application object through AppFixture against a controllable local service and checks
 * what the page, tray, window and store see of each step. Events, tray texts and window actions
 * arrive as text lines in one log, in the order they happened. Taking the log also empties it, so
 * an exact comparison covers just the steps since the previous take, and a stray extra line fails
 * the test. Connects finish in the background, so the tests wait for the closing tray line before
 * they take. Tests that end an app themselves stop its sleeper first.
 */
#include <gtest/gtest.h>

#include "app/bindings.h"
#include "app_fixture.h"
#include "vpn/status.h"

namespace nuo::app::testing {
namespace {

using Lines = std::vector<std::string>;

TEST_F(AppFixture, LoginEmitsOnlyAfterTheTokenIsSaved) {
    start();
    std::string tokenAtEvent = "unset";
    // Reads the store from inside the event, at the moment a page would react to it. An event sent
    // before the save would capture the store's earlier value, and one never sent would leave
    // "unset"; either fails the comparison with the client's token below.
    shell.onEmit = [&](std::string_view name) {
        if (name == "auth:loggedin") tokenAtEvent = store->Token();
    };
    // A refused login must leave no trace: no event, no session. It runs first so that the login
    // after it also shows that a failure does not block the next attempt.
    EXPECT_EQ(login("nobody@nuo.local"), "error: Email or password is incorrect");
    EXPECT_EQ(log.take(), Lines{});
    EXPECT_FALSE(app->IsLoggedIn());

    EXPECT_EQ(login(), "demo@nuo.local");
    EXPECT_EQ(log.take(), Lines{"auth:loggedin true"});
    EXPECT_EQ(tokenAtEvent, app->client().GetToken());
    EXPECT_FALSE(tokenAtEvent.empty());
    ASSERT_TRUE(app->GetUser());
    // Joins the keys in iteration order, so the comparison pins the sequence of the fields as well
    // as their names. A field added, dropped or moved in the user record has to be changed here
    // too.
    Json user = toJsonValue(app->GetUser());
    std::string order;
    for (const auto& kv : user.items()) order += kv.key() + ",";
    EXPECT_EQ(order, "userId,email,balance,isAppTwoFactor,isEmailTwoFactor,isAutoRenewal,picture,subscriptionType,"
                     "subscriptionExpiresAt,period,periodType,isTrial,daysLeft,");

    app->Logout();
    EXPECT_EQ(log.take(), Lines{"auth:loggedin false"});
    EXPECT_EQ(store->Token(), "");
    EXPECT_FALSE(app->IsLoggedIn());
    EXPECT_FALSE(app->GetUser());
}

TEST_F(AppFixture, SecondFactors) {
    start();
    for (std::string method : {"email", "app"}) {
        std::string email = method == "email" ? "email2fa@nuo.local" : "app2fa@nuo.local";
        // The first step returns an error even though the password is right: the "2fa_required:"
        // prefix is how the caller learns that a code is needed. Nothing is emitted yet, since no
        // session exists.
        auto first = app->Login(email, "nuo-demo-pass");
        ASSERT_FALSE(first);
        EXPECT_TRUE(first.error().text().starts_with("2fa_required:")) << first.error().text();
        EXPECT_EQ(log.take(), Lines{});
        if (method == "email") {
            EXPECT_TRUE(app->SendEmailCode().ok());
        }
        // A wrong code must not use up the pending login. Verify2FA below succeeds without a
        // second Login, which it could not do if this failure had dropped the pending state.
        auto wrong = method == "email" ? app->VerifyEmailCode("000000") : app->VerifyAppCode("000000");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(log.take(), Lines{});
        // The service hands out the code it currently expects, from a different control path for
        // each method. The parentheses matter: without them the email would be appended to the
        // second path alone.
        auto code = service.control("GET", (method == "email" ? "/control/email-code?email=" : "/control/totp?email=") + email);
        ASSERT_TRUE(code.contains("code")) << code.dump();
        auto user = app->Verify2FA(code["code"].get<std::string>(), method);
        ASSERT_TRUE(user) << user.error().text();
        EXPECT_EQ(user->Email, email);
        EXPECT_EQ(log.take(), Lines{"auth:loggedin true"});
        EXPECT_EQ(store->Token(), app->client().GetToken());
        app->Logout();
        log.take();
    }
    // The verified login was consumed and then logged out, so nothing is pending any more. The
    // escaped bytes are the UTF-8 form of the long dash in the message.
    EXPECT_EQ(app->SendEmailCode().text(), "no pending login \xE2\x80\x94 call Login first");
}

TEST_F(AppFixture, RestoreAtStartup) {
    build();
    // Logging in here puts a token the service accepts into the store. The app object is then
    // thrown away while the store stays, which is what a restart of the program looks like.
    ASSERT_EQ(login(), "demo@nuo.local");
    std::string token = store->Token();
    log.take();
    sleeper.stop();
    app.reset();

    // An accepted token: "user:updated" and then "auth:loggedin".
    TestSleeper s2;
    auto svcs = services();
    // The fixture's own sleeper was stopped above, so the second app gets a fresh one. It is a
    // local of this test body, while the app belongs to the fixture and would outlive it; hence
    // the explicit reset before the test ends.
    svcs.sleeper = &s2;
    start(std::move(svcs));
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("user:updated {\"userId\":")) << lines[0];
    EXPECT_EQ(lines[1], "auth:loggedin true");
    EXPECT_TRUE(app->IsLoggedIn());
    s2.stop();
    app.reset();

    // A rejected token: cleared, no event.
    for (int p : service.svc->ports()) service.control("POST", "/control/fault", {{"port", p}, {"mode", "401"}});
    TestSleeper s3;
    svcs = services();
    svcs.sleeper = &s3;
    // The token is still stored, because the second app was reset without a logout. With the 401
    // fault set on every port the service reports, the restore is refused whichever port it asks.
    start(std::move(svcs));
    EXPECT_EQ(log.take(), Lines{});
    EXPECT_FALSE(app->IsLoggedIn());
    EXPECT_EQ(store->Token(), "");
    s3.stop();
    app.reset();  // before its sleeper goes
}

TEST_F(AppFixture, RegionsPinsThemeKillSwitch) {
    start();
    ASSERT_EQ(login(), "demo@nuo.local");
    auto regions = app->GetLocations();
    ASSERT_TRUE(regions) << regions.error().text();
    ASSERT_FALSE(regions->empty());
    // Six characters cover exactly the opening brace, the quoted key and its colon, so this pins
    // "id" as the first member without depending on its value.
    EXPECT_EQ(json::marshal(toJsonValue(regions->front())).substr(0, 6), "{\"id\":");

    EXPECT_TRUE(app->SetPinnedRegions("DEU#NLD").ok());
    EXPECT_EQ(app->GetPinnedRegions(), "DEU#NLD");

    EXPECT_EQ(app->GetTheme(), "system");
    // The theme is kept as given: neither an unknown name nor markup characters are refused or
    // altered.
    app->SetTheme("Sepia <x>");
    EXPECT_EQ(app->GetTheme(), "Sepia <x>");

    EXPECT_FALSE(app->GetKillSwitch());
    app->SetKillSwitch(true);
    EXPECT_TRUE(app->GetKillSwitch());
    // Checks the store directly as well, since the getter alone could be answering from memory.
    EXPECT_TRUE(store->KillSwitch());
    app->Logout();
    EXPECT_EQ(app->GetPinnedRegions(), "");  // settings cannot be had: the empty text
}

TEST_F(AppFixture, SelectionRules) {
    start();
    auto cs = app->AddCustomServer("Mine", kGoodLink);
    ASSERT_TRUE(cs);

    app->SelectCustomServer(cs->ID);
    // A region and a custom server exclude each other: choosing the region clears the custom
    // server ID. The shown name is not part of that, so it stays "Mine" from the selection before
    // until someone sets it.
    app->SetSelectedLocationID(7);
    EXPECT_EQ(app->GetCustomServerID(), "");
    EXPECT_EQ(app->GetSelectedLocationID(), 7);
    EXPECT_EQ(app->GetSelectedLocationName(), "Mine");

    app->SetSelectedLocationID(7);
    // The same rule in the other direction: choosing the custom server puts the region ID back to
    // 0, which stands for no region.
    app->SelectCustomServer(cs->ID);
    EXPECT_EQ(app->GetSelectedLocationID(), 0);
    EXPECT_EQ(app->GetCustomServerID(), cs->ID);

    app->SetSelectedLocationName("Shown");
    app->SelectCustomServer("no-such-id");  // stored all the same; the name stays
    EXPECT_EQ(app->GetCustomServerID(), "no-such-id");
    EXPECT_EQ(app->GetSelectedLocationName(), "Shown");

    app->SetSelectedLocationName("");
    EXPECT_EQ(app->GetSelectedLocationName(), "");
    // With no selected name, the getter falls back to the name of the last server connected to.
    // The check above got the empty text because that name was empty as well.
    store->SetLastServerName("Last");
    EXPECT_EQ(app->GetSelectedLocationName(), "Last");
}

TEST_F(AppFixture, CustomServers) {
    start();
    EXPECT_EQ(json::marshal(toJsonValue(app->GetCustomServers())), "[]");
    auto bad = app->AddCustomServer("x", "http://example.invalid/");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("invalid connection string: ")) << bad.error().text();
    // The prefix "invalid connection string: " is 27 characters long, so what follows it must be
    // the text of the wrapped cause, unchanged.
    EXPECT_EQ(bad.error().cause().text(), bad.error().text().substr(27));
    EXPECT_TRUE(app->GetCustomServers().empty());

    auto a = app->AddCustomServer("", kGoodLink);
    // The same link added twice makes two entries. They are told apart by ID alone, so removal by
    // ID below takes one and leaves the other.
    auto b = app->AddCustomServer("Two", kGoodLink);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->ID, b->ID);
    EXPECT_EQ(a->Name, "");
    EXPECT_EQ(a->Address, "203.0.113.10");
    EXPECT_EQ(json::marshal(toJsonValue(*b)),
              "{\"id\":\"" + b->ID + "\",\"name\":\"Two\",\"address\":\"203.0.113.10\",\"accessUrl\":" +
                  json::quoteString(kGoodLink) + "}");
    // Removing an ID that is not in the list changes nothing and raises no error.
    app->RemoveCustomServer("unknown");
    EXPECT_EQ(app->GetCustomServers().size(), 2u);
    app->RemoveCustomServer(a->ID);
    ASSERT_EQ(app->GetCustomServers().size(), 1u);
    EXPECT_EQ(app->GetCustomServers()[0].ID, b->ID);

    // The table walks down the order of preference: the text after "#", then the sni parameter,
    // then the host. The first link has all three and gives "Remark"; each following link lacks
    // one more. Text that is no link gives an empty name.
    struct Case {
        const char* link;
        const char* name;
    } cases[] = {
        {"vless://id@203.0.113.10:443?security=tls&sni=sni.example#Remark", "Remark"},
        {"vless://id@203.0.113.10:443?security=tls&sni=sni.example", "sni.example"},
        {"vless://id@host.example:443", "host.example"},
        {"not a link", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(app->ParseServerName(c.link), c.name) << c.link;
}

TEST_F(AppFixture, ConnectRefusedByTheService) {
    start();
    ASSERT_EQ(login(), "demo@nuo.local");
    log.take();
    // A known earlier name makes the check at the end meaningful: a connect refused by the service
    // must not replace it.
    store->SetLastServerName("Before");
    Error err = app->Connect(987654);
    ASSERT_TRUE(err);
    ASSERT_TRUE(err.text().starts_with("Failed to get connection: ")) << err.text();
    // The caller gets the prefixed error, while the page's "vpn:error" event carries the bare
    // cause. Both are checked against this one text.
    std::string message = err.cause().text();
    EXPECT_EQ(err.text(), "Failed to get connection: " + message);
    EXPECT_EQ(log.take(), (Lines{"vpn:state \"connecting\"", "tray NUO VPN - Connecting...", "vpn:state \"error\"",
                                 "vpn:error " + json::quoteString(message), "tray NUO VPN - Error"}));
    EXPECT_EQ(store->LastServerName(), "Before");
    EXPECT_EQ(parts.menu->items[0].title, "Status: Error");
    // This is the entry the WindowAndQuit test clicks as Connect; after an error it has to be on
    // offer again.
    EXPECT_TRUE(parts.menu->items[3].shown);
}

TEST_F(AppFixture, ConnectAndDisconnect) {
    start();
    ASSERT_EQ(login(), "demo@nuo.local");
    auto regions = app->GetLocations();
    ASSERT_TRUE(regions && !regions->empty());
    log.take();
    // Makes the service hand out a known link for this region, so the outcome does not depend on
    // its default data.
    service.control("POST", "/control/region-link", {{"alpha3code", regions->front().Alpha3}, {"link", kGoodLink}});

    ASSERT_TRUE(app->Connect(regions->front().ID).ok());
    // Connect returns before the tunnel is up. The tray line is the last of the four expected, so
    // once it is there the list is complete.
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Connected"));
    EXPECT_EQ(log.take(), (Lines{"vpn:state \"connecting\"", "tray NUO VPN - Connecting...", "vpn:state \"connected\"",
                                 "tray NUO VPN - Connected"}));
    EXPECT_EQ(store->LastServerName(), regions->front().Name);
    auto status = app->GetVPNStatus();
    EXPECT_EQ(status.State, "connected");
    EXPECT_EQ(status.ServerName, regions->front().Name);

    // Disconnect needs no wait: its four lines are already in the log when it returns.
    ASSERT_TRUE(app->Disconnect().ok());
    EXPECT_EQ(log.take(), (Lines{"vpn:state \"disconnecting\"", "tray NUO VPN - Disconnecting...",
                                 "vpn:state \"disconnected\"", "tray NUO VPN"}));
    EXPECT_EQ(app->GetVPNStatus().State, "disconnected");
}

TEST_F(AppFixture, CustomServerConnectOutcomes) {
    start();
    auto cs = app->AddCustomServer("Own", kGoodLink);
    ASSERT_TRUE(cs);
    // Sets the tray to connected without any tunnel, so that a refused call which touched the tray
    // would show up in the title.
    app->updateTrayStatus("connected");
    log.take();

    Error unknown = app->ConnectCustomServer("nope");
    EXPECT_EQ(unknown.text(), "custom server not found: nope");
    EXPECT_EQ(log.take(), Lines{});
    EXPECT_EQ(parts.menu->items[0].title, "Status: Connected");  // the tray keeps its state

    parts.platform->failXray = true;
    // The call succeeds although the tunnel then fails, because the attempt runs after it returns.
    // The failure reaches the page and tray as events.
    ASSERT_TRUE(app->ConnectCustomServer(cs->ID).ok());
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Error"));
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "vpn:state \"connecting\"");
    EXPECT_EQ(lines[1], "tray NUO VPN - Connecting...");
    EXPECT_EQ(lines[2], "vpn:state \"error\"");
    EXPECT_EQ(lines[3], "vpn:error \"fake program refused to start\"");  // the manager's returned error
    EXPECT_EQ(app->GetVPNStatus().Error, "Failed to start xray: fake program refused to start");
    EXPECT_EQ(lines[4], "tray NUO VPN - Error");
    EXPECT_EQ(store->LastServerName(), "Own");  // stored before the tunnel was tried
}

// The user's own disconnect cancels a connect under way: no error reaches page or tray, and
// both end on the tunnel's real state.
TEST_F(AppFixture, DisconnectWhileConnectingIsNoError) {
    start();
    auto cs = app->AddCustomServer("Own", kGoodLink);
    ASSERT_TRUE(cs);
    parts.platform->adapterNeverAppears = true;
    log.take();
    ASSERT_TRUE(app->ConnectCustomServer(cs->ID).ok());
    // Waits up to 5 s (500 turns of 10 ms) for the tunnel program to start. As the adapter never
    // appears, the connect then hangs at that point, and the disconnect is certain to land in the
    // middle of it.
    for (int i = 0; i < 500 && parts.platform->tunStarts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(parts.platform->tunStarts, 1);
    ASSERT_TRUE(app->Disconnect().ok());
    sleeper.stop();
    app->stop();  // the connect task has ended, and with it every event it was to send
    EXPECT_EQ(log.take(), (Lines{"vpn:state \"connecting\"", "tray NUO VPN - Connecting...",
                                 "vpn:state \"disconnecting\"", "tray NUO VPN - Disconnecting...",
                                 "vpn:state \"disconnected\"", "tray NUO VPN"}));
    EXPECT_EQ(parts.menu->items[0].title, "Status: Disconnected");
    EXPECT_EQ(app->GetVPNStatus().State, "disconnected");
}

TEST_F(AppFixture, WindowAndQuit) {
    start();
    // True keeps the program running: closing the window only hides it. After Quit the same call
    // returns false and the close goes through.
    EXPECT_TRUE(app->beforeClose());
    EXPECT_EQ(log.take(), Lines{"hide"});

    parts.menu->items[2].click();  // Show
    parts.menu->items[3].click();  // Connect
    // Show contributes the first three lines and Connect the last two. The tray entry does not
    // connect by itself; it brings up the window and leaves the rest to the page through the
    // event.
    EXPECT_EQ(log.take(), (Lines{"show", "top on", "top off", "show", "tray:connect null"}));

    app->OpenHelp();
    app->OpenBuySubscription();
    EXPECT_EQ(log.take(), (Lines{"open http://127.0.0.1:8787/help", "open http://127.0.0.1:8787/buy"}));

    auto cs = app->AddCustomServer("Own", kGoodLink);
    ASSERT_TRUE(app->ConnectCustomServer(cs->ID).ok());
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Connected"));
    log.take();
    parts.menu->items[6].click();  // Quit
    // A second click is harmless to the tunnel and removes no menu twice: one menu quit, but two
    // shell requests and two exit timers, hence the two zeros at the end.
    parts.menu->items[6].click();
    EXPECT_TRUE(app->quitting());
    EXPECT_FALSE(app->beforeClose());
    EXPECT_EQ(app->GetVPNStatus().State, "disconnected");  // down before the shell is asked to quit
    EXPECT_EQ(parts.menu->quits, 1);
    EXPECT_EQ(log.take(), (Lines{"quit", "quit"}));  // no state events from Quit
    app->shutdown();
    sleeper.stop();
    app.reset();  // joins the exit timers
    EXPECT_EQ(parts.exits, (std::vector<int>{0, 0}));
}

TEST_F(AppFixture, OnlyTheBoundMethodsAreCallable) {
    build();
    Dispatcher d([](const std::string&) {});
    bindApp(d, *app);
    // The list is compared whole and in name order, so a newly bound method must be added here on
    // purpose. Methods for the shell's use, such as beforeClose and shutdown, must stay out of it.
    EXPECT_EQ(d.methods(), (std::vector<std::string>{
                               "AddCustomServer", "CheckDNSLeak", "CheckForUpdate", "CheckIP", "Connect",
                               "ConnectCustomServer", "Disconnect", "DismissUpdate", "GetAppVersion",
                               "GetAutoReconnect", "GetCustomServerID", "GetCustomServers", "GetKillSwitch", "GetLocations",
                               "GetPinnedRegions", "GetSelectedLocationID", "GetSelectedLocationName", "GetTheme",
                               "GetUser", "GetVPNStatus", "InstallUpdate", "IsLoggedIn", "Login", "Logout",
                               "OpenBuySubscription", "OpenHelp", "ParseServerName", "RemoveCustomServer",
                               "RunLeakTest", "SaveDiagnostics", "SelectCustomServer", "SendEmailCode", "SetAutoReconnect", "SetKillSwitch", "SetPinnedRegions",
                               "SetSelectedLocationID", "SetSelectedLocationName", "SetTheme", "Verify2FA",
                               "VerifyAppCode", "VerifyEmailCode"}));
    EXPECT_EQ(app->GetAppVersion(), "3.0.0");
}

TEST_F(AppFixture, LeakTestCrossesTheBindingAsOneRecord) {
    // Replaces the probes with fixed answers so the record can be compared byte for byte. One echo
    // service means one exit address, which trivially agrees. The system resolver is reached from
    // a local address with no tunnel up, so its path is "outside" and dnsLeak is true.
    AppServices s = services();
    s.echoServices = {"http://echo.invalid/ip"};
    s.leakTest.exitAddress = [](const std::string&) { return std::string("203.0.113.20"); };
    s.leakTest.resolverEcho = [](const std::string&) { return std::vector<std::string>{}; };
    s.leakTest.systemResolvers = [] { return std::vector<std::string>{"192.168.1.1"}; };
    s.leakTest.routeSource = [](const std::string&) { return std::string("192.168.1.20"); };
    s.leakTest.tcpConnects = [](const std::string& host, std::uint16_t port, std::chrono::milliseconds) {
        return host == "2606:4700:4700::1111" && port == 443;  // the build's probe when none is given
    };
    build(std::move(s));
    // The choice is on but no tunnel exists, so the record must tell the two apart: killSwitch is
    // true and killSwitchBlocking false.
    app->SetKillSwitch(true);
    std::vector<std::string> out;
    Dispatcher d([&](const std::string& line) { out.push_back(line); });
    bindApp(d, *app);
    d.handle(R"({"id":1,"method":"RunLeakTest","args":[]})");
    // The answer may come from another thread, so out must not be read before this returns.
    d.wait();
    EXPECT_EQ(out, (std::vector<std::string>{
                       R"({"id":1,"result":{"verdict":"notConnected","connected":false,"exitAddresses":["203.0.113.20"],)"
                       R"("exitAgree":true,"resolversSeen":[],"systemResolvers":[{"address":"192.168.1.1","path":"outside"}],)"
                       R"("dnsLeak":true,"ipv6":"open","killSwitch":true,"killSwitchBlocking":false}})"}));
}

}  // namespace
}  // namespace nuo::app::testing
