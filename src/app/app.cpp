/*
 * Carries out the page's calls and tells page and tray what the tunnel does. A connect hands the
 * stored choices to the tunnel, fetches an access link when a region is asked for, and runs the
 * tunnel's own connect on a task thread. The tunnel's states come back through a listener, are put
 * in order under stateOrder_ and leave through show() and emit(). Events are dropped while ctx_ is
 * null, so startup() has to set the shell before anything is told, and stop() has to end the
 * threads before the members go.
 */
#include "app/app.h"

#include <cstdlib>

#include "api/secstrings.h"
#include "api/secstrings_data.h"
#include "app/build_settings.h"
#include "app/update_offer.h"
#include "config/vless.h"

namespace nuo::app {

namespace {

// A span in which page and tray hear nothing of the tunnel.
class Leaving {
public:
    // A count instead of a flag, so that of two overlapping spans the first to end does not make
    // the tunnel heard again.
    explicit Leaving(std::atomic<int>& count) : count_(count) { ++count_; }
    ~Leaving() { --count_; }
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;

private:
    std::atomic<int>& count_;
};

}  // namespace

// auth_ works on the client that api_ owns, so api_ has to be initialised before it. The body then
// fills each service the caller left empty, which lets the other methods call them without a
// check; installPackage and restartProgram may stay empty and are tested where they are used.
App::App(std::unique_ptr<api::Client> api, std::unique_ptr<vpn::Tunnel> vpn, std::unique_ptr<config::Store> store,
         AppServices services)
    : api_(std::move(api)),
      auth_(std::make_unique<api::AuthManager>(*api_)),
      vpn_(std::move(vpn)),
      store_(std::move(store)),
      services_(std::move(services)) {
    if (!services_.dataDir.empty()) eventLog_ = std::make_unique<EventLog>(services_.dataDir / "nuo-vpn.log");
    // The facility is moved into the tray here, so later code must test tray_ and not
    // services_.trayFacility.
    if (services_.trayFacility) tray_ = std::make_unique<Tray>(std::move(services_.trayFacility), services_.trayIcon);
    if (services_.sleeper) {
        // A sleeper from outside is not stopped by stop(): its owner has to end its waits, or the
        // joins there last as long as they do.
        sleeper_ = services_.sleeper;
    } else {
        ownSleeper_ = std::make_unique<StoppableSleeper>();
        sleeper_ = ownSleeper_.get();
    }
    // std::_Exit runs no destructors and no atexit handlers. The exit timers call this from a task
    // thread, where an orderly teardown would have to join the very thread it runs on.
    if (!services_.exitProcess) services_.exitProcess = [](int code) { std::_Exit(code); };
    if (services_.echoServices.empty()) {
        for (auto s : settings::kEchoServices) services_.echoServices.emplace_back(s);
    }
    if (!services_.checkIP) services_.checkIP = [](const std::vector<std::string>& s) { return checkIP(s); };
    // An empty udpResolver replaces the whole record, so a caller that sets other parts of
    // dnsCheck has to set this one too.
    if (!services_.dnsCheck.udpResolver) {
        services_.dnsCheck = DnsCheck::real(std::string(settings::kDnsEchoName), std::string(settings::kDnsTestHost));
    }
    // Leak test.
    if (services_.leakTest.resolverEchoName.empty()) services_.leakTest.resolverEchoName = settings::kDnsEchoName;
    // Host and port go together: a port given without a host is overwritten.
    if (services_.leakTest.ipv6Host.empty()) {
        services_.leakTest.ipv6Host = settings::kIPv6ProbeHost;
        services_.leakTest.ipv6Port = static_cast<std::uint16_t>(settings::kIPv6ProbePort);
    }
    if (!services_.downloadClient) services_.downloadClient = [] { return newDownloadClient(); };
    if (!services_.trustCheck) services_.trustCheck = [](auto http) { return newInstallerTrustCheck(std::move(http)); };
    if (!services_.downloadDir) services_.downloadDir = [] { return makePrivateDownloadDir(); };
    if (!services_.startInstaller) services_.startInstaller = [](const auto& f, const auto& a) { return startInstaller(f, a); };
    if (!services_.helpURL) services_.helpURL = [] { return api::decryptString(api::generated::kHelpURL); };
    if (!services_.purchaseURL) services_.purchaseURL = [] { return api::decryptString(api::generated::kPurchaseURL); };
    // Comes last because the tunnel may call as soon as it has the listener, and tunnelChanged
    // needs the finished object.
    vpn_->setStateListener([this](const vpn::VPNStatus& s) { tunnelChanged(s); });
}

App::~App() { stop(); }

void App::stop() {
    // The order matters. The listener goes first, so the tunnel no longer calls in here; stopping
    // the sleeper ends the waits, so the joins need not sit out a timer; the shell goes last,
    // because tasks may still emit until they are joined. A second call, as from the destructor
    // after a host's own, finds nothing left to join. The update checker's thread must not call
    // this, as it cannot join itself.
    vpn_->setStateListener(nullptr);
    if (ownSleeper_) ownSleeper_->stop();
    if (updateChecker_.joinable()) updateChecker_.join();
    tasks_.joinAll();
    ctx_.store(nullptr);
}

// ---- shell hooks ---------------------------------------------------------------------------

void App::startup(Shell* ctx) {
    logEvent("started, version " + std::string(settings::kVersion));
    // Set before the session is restored and the tray is built, since both emit events that would
    // be lost without a shell.
    ctx_.store(ctx);
    handAutoReconnectToTunnel();
    if (tray_) {
        tray_->setupTray(TrayActions{
            [this] { bringForward(); },
            [this] {
                // The tray starts no connect itself: it shows the window and passes the wish to
                // the page as an event.
                if (auto* c = ctx_.load()) c->show();
                emit("tray:connect");
            },
            [this] { Disconnect(); },
            [this] { quitFromTray(); },
        });
    }
    if (std::string token = store_->Token(); !token.empty()) {
        auto user = auth_->RestoreToken(token);
        if (!user) {
            store_->SetToken("");
        } else {
            emit("user:updated", toJsonValue(*user));
            emit("auth:loggedin", true);
        }
    }
    // Started last, so that an offer found at once already has a shell to be shown in.
    updateChecker_ = std::thread([this] { runUpdateChecker(*sleeper_, [this] { checkForUpdateInternal(); }); });
}

void App::shutdown() {
    // Takes down the tunnel alone; the threads and the shell are left to stop().
    logEvent("shutdown: disconnecting");
    vpn_->Disconnect();
}

bool App::beforeClose() {
    // Only quitFromTray() sets quitting_. Until then closing the window hides it and the program
    // lives on in the background.
    if (quitting_.load()) return false;
    if (auto* c = ctx_.load()) c->hide();
    return true;
}

void App::emit(std::string_view name, const Json& data) {
    // Every state, error and offer the page hears of is logged here, whoever emits it.
    if (name == "vpn:state" && data.is_string()) logEvent("state " + data.get<std::string>());
    else if (name == "vpn:error" && data.is_string()) logEvent("error: " + data.get<std::string>());
    else if (name == "update:available" && data.is_object() && data.contains("version") && data["version"].is_string())
        logEvent("update " + data["version"].get<std::string>() + " offered");
    // Without a shell the event goes nowhere, though its log entry above is written all the same.
    if (auto* c = ctx_.load()) c->emit(name, data);
}

void App::bringForward() {
    auto* c = ctx_.load();
    if (!c) return;
    c->show();
    // Setting and at once clearing always-on-top lifts the window above the others without keeping
    // it there.
    c->setAlwaysOnTop(true);
    c->setAlwaysOnTop(false);
}

void App::later(std::chrono::milliseconds after, std::function<void()> then) {
    // The task uses this object after the call has returned, which holds because stop() joins it
    // before the members go. sleepFor answers false when the wait was cut short, and then `then`
    // is not run.
    tasks_.spawn([this, after, then = std::move(then)] {
        if (sleeper_->sleepFor(after)) then();
    });
}

void App::exitLater(std::chrono::milliseconds after) {
    later(after, [this] { services_.exitProcess(0); });
}

void App::quitFromTray() {
    logEvent("quit: disconnecting");
    // Set before the disconnect, so that the states it causes are not shown and beforeClose() lets
    // the window close.
    quitting_.store(true);
    vpn_->Disconnect();
    if (tray_) tray_->remove();
    if (auto* c = ctx_.load()) c->quit();
    // A fallback: if the shell's quit has not ended the program after three seconds, the timer
    // does. A stop() before that cancels it.
    exitLater(std::chrono::seconds(3));
}

void App::updateTrayStatus(std::string_view s) { updateTrayStatus(s, false); }

void App::updateTrayStatus(std::string_view s, bool blocked) {
    if (tray_) tray_->updateTrayStatus(s, blocked);
}

// ---- session -------------------------------------------------------------------------------

Result<api::User> App::signedIn(Result<api::User> r) {
    if (!r) return r;
    // The token is taken from the client after the sign-in succeeded and stored for the next
    // startup() to restore. A failed sign-in returned above and leaves the stored one untouched.
    store_->SetToken(api_->GetToken());
    emit("auth:loggedin", true);
    return r;
}

Result<api::User> App::Login(std::string email, std::string password) { return signedIn(auth_->Login(email, password)); }

Error App::SendEmailCode() {
    auto r = auth_->SendEmailCode();
    return r ? Error() : r.error();
}

Result<api::User> App::Verify2FA(std::string code, std::string method) { return signedIn(auth_->Verify2FA(code, method)); }
Result<api::User> App::VerifyEmailCode(std::string code) { return Verify2FA(std::move(code), "email"); }
Result<api::User> App::VerifyAppCode(std::string code) { return Verify2FA(std::move(code), "app"); }

void App::Logout() {
    auth_->Logout();
    // The stored token has to go as well, or the next start would restore the session.
    store_->SetToken("");
    emit("auth:loggedin", false);
}

// Tells whether a token is held, not whether the service still accepts it; no request is made.
bool App::IsLoggedIn() { return !api_->GetToken().empty(); }
std::optional<api::User> App::GetUser() { return auth_->GetUser(); }

// ---- regions, selection, custom servers ---------------------------------------------------

Result<std::vector<api::Location>> App::GetLocations() { return auth_->GetLocations(); }
std::string App::GetPinnedRegions() { return auth_->GetAppSettings().Pinned; }

Error App::SetPinnedRegions(std::string value) {
    auto r = auth_->SaveAppSettings(value);
    return r ? Error() : r.error();
}

std::int64_t App::GetSelectedLocationID() { return store_->LocationID(); }

void App::SetSelectedLocationID(std::int64_t id) {
    // Region and custom server exclude each other: choosing a region empties the server's id, and
    // SelectCustomServer() sets the region to 0.
    store_->SetLocationID(id);
    store_->SetCustomServerID("");
}

std::string App::GetSelectedLocationName() {
    std::string name = store_->SelectedLocationName();
    // With no name chosen, the server of the latest connect attempt stands in.
    return name.empty() ? store_->LastServerName() : name;
}

void App::SetSelectedLocationName(std::string name) { store_->SetSelectedLocationName(name); }
std::string App::GetCustomServerID() { return store_->CustomServerID(); }

void App::SelectCustomServer(std::string id) {
    store_->SetCustomServerID(id);
    store_->SetLocationID(0);
    // An id that is not in the store leaves the stored name as it was.
    if (auto cs = store_->CustomServerByID(id)) store_->SetSelectedLocationName(cs->Name);
}

std::vector<config::CustomServer> App::GetCustomServers() { return store_->CustomServers(); }

Result<config::CustomServer> App::AddCustomServer(std::string name, std::string link) {
    // Parsing refuses a malformed link before it is stored and yields the address to list; the
    // link itself is stored as it was given.
    auto cfg = config::ParseVlessLink(link);
    if (!cfg) return fail(wrap("invalid connection string: ", cfg.error()));
    return store_->AddCustomServer(name, cfg->Address, link);
}

void App::RemoveCustomServer(std::string id) { store_->RemoveCustomServer(id); }

std::string App::ParseServerName(std::string link) {
    auto cfg = config::ParseVlessLink(link);
    if (!cfg) return "";
    // The first text present wins: remarks, then SNI, then address. A link without remarks but
    // with the SNI "a.example" is named "a.example".
    if (!cfg->Remarks.empty()) return cfg->Remarks;
    if (!cfg->SNI.empty()) return cfg->SNI;
    return cfg->Address;
}

// ---- connection ----------------------------------------------------------------------------

void App::tunnelChanged(const vpn::VPNStatus& s) {
    if (leaving()) return;
    std::lock_guard order(stateOrder_);
    // While a connect of the user's runs, its failure is held, because the tunnel tells it before
    // Connect() has returned the error that names the cause. startConnectTask() shows it
    // afterwards.
    if (s.State == vpn::kStateError && ownConnects_ > 0) {
        heldFailure_ = s;
        return;
    }
    // A newer state must not overtake a held failure: if "disconnected" follows a held "error",
    // the page hears the error first, with the status's own message. The exchange empties the
    // slot, so the connect task does not show it again.
    if (heldFailure_) show(*std::exchange(heldFailure_, std::nullopt));
    show(s);
}

void App::beforeTunnel(std::string_view state, std::string error) {
    // Held over both the copy and the showing, so no tunnel state can come between them and be
    // overwritten with older figures.
    std::lock_guard order(stateOrder_);
    // The reconnect figures and a held block stay as the tunnel last told them.
    vpn::VPNStatus s = shown_;
    s.State = state;
    s.Error = std::move(error);
    show(s);
}

// Two kinds of change are told apart. Tries left going from 5 to 4 sends both "vpn:state" and
// "vpn:reconnect"; a block that begins or ends with the state unchanged sends "vpn:reconnect"
// alone; a change in traffic figures sends nothing and is not kept in shown_ either. The caller
// holds stateOrder_ through the emits and the mutex is not recursive, so the shell must not call
// back into a method that takes it.
void App::show(const vpn::VPNStatus& next, const std::string* errorText) {
    // The phases of a connect show alike, and traffic figures are no state.
    const bool state = next.State != shown_.State || next.Error != shown_.Error ||
                       next.ReconnectTriesLeft != shown_.ReconnectTriesLeft;
    const bool figures = next.ReconnectTriesLeft != shown_.ReconnectTriesLeft || next.Blocked != shown_.Blocked;
    if (!state && !figures) return;
    shown_ = next;
    if (state) emit("vpn:state", next.State);
    // The steps of an automatic reconnect and a block held while no tunnel carries traffic.
    if (figures) emit("vpn:reconnect", Json{{"triesLeft", next.ReconnectTriesLeft}, {"blocked", next.Blocked}});
    if (state && next.State == vpn::kStateError) emit("vpn:error", errorText ? *errorText : next.Error);
    updateTrayStatus(next.State, next.Blocked);
}

void App::startConnectTask(std::string link, std::string name) {
    // The tunnel tells page and tray of every step and of the outcome; a connect that a disconnect
    // overtook was the user's own wish and tells no error. A failure's "vpn:error" is the error
    // the connect returned, which names the cause (the status keeps the tunnel's sentence).
    tasks_.spawn([this, link = std::move(link), name = std::move(name)] {
        {
            // Counted before Connect() begins, so that even an immediate failure is held. The
            // inner block then frees the lock, which tunnelChanged() needs while Connect() runs.
            std::lock_guard order(stateOrder_);
            ++ownConnects_;
        }
        const Error err = vpn_->Connect(link, name);
        std::lock_guard order(stateOrder_);
        --ownConnects_;
        // Nothing is held when the connect met no failure or when a newer state has already
        // brought it out.
        if (!heldFailure_) return;
        const vpn::VPNStatus failed = *std::exchange(heldFailure_, std::nullopt);
        if (leaving()) return;
        // If Connect() returns "lookup failed" and the status says "no connection", "vpn:error"
        // carries "lookup failed" while shown_ keeps "no connection". A cancelled connect, or one
        // without an error, falls back to the status's message.
        const std::string text = err && !vpn::isCancelled(err) ? err.text() : failed.Error;
        show(failed, &text);
    });
}

void App::handKillSwitchToTunnel() {
    // Reading the store and telling the tunnel are one step under the lock; otherwise a
    // SetKillSwitch() in between would be undone by the older value read here.
    std::lock_guard order(killSwitchOrder_);
    vpn_->SetKillSwitch(store_->KillSwitch());
}

void App::handAutoReconnectToTunnel() { vpn_->SetAutoReconnect(store_->AutoReconnect()); }

Error App::Connect(std::int64_t regionId) {
    logEvent("connect to region " + std::to_string(regionId));
    // First the stored choices: whatever they change in the tunnel is heard before this connect.
    handKillSwitchToTunnel();
    handAutoReconnectToTunnel();
    // The fetch below blocks and the tunnel knows nothing of it yet, so "connecting" is told from
    // here.
    beforeTunnel(vpn::kStateConnecting);
    std::string deviceID = store_->DeviceID();
    auto conn = auth_->GetConnection(regionId, deviceID);
    if (!conn) {
        // The page's event carries the bare error, such as "timeout", and the caller gets "Failed
        // to get connection: timeout".
        beforeTunnel(vpn::kStateError, conn.error().text());
        return wrap("Failed to get connection: ", conn.error());
    }
    store_->SetLastServerName(conn->Region.Name);
    logEvent("connection for \"" + conn->Region.Name + "\" received");
    startConnectTask(conn->AccessURL, conn->Region.Name);
    // Success means that the connect has been started; its outcome reaches the page as events.
    return {};
}

Error App::ConnectCustomServer(std::string id) {
    auto cs = store_->CustomServerByID(id);
    // An unknown id ends here, before a stored or shown value has changed. A known one needs no
    // fetch, so the first state the page hears comes from the tunnel itself.
    if (!cs) return Error("custom server not found: " + id);
    logEvent("connect to custom server \"" + cs->Name + "\"");
    store_->SetLastServerName(cs->Name);
    handKillSwitchToTunnel();
    handAutoReconnectToTunnel();
    startConnectTask(cs->AccessURL, cs->Name);
    return {};
}

// The tunnel tells page and tray of "disconnecting" and "disconnected" before this returns.
Error App::Disconnect() {
    logEvent("disconnect");
    Error err = vpn_->Disconnect();
    if (err) logEvent("disconnect failed: " + err.text());
    return err;
}

vpn::VPNStatus App::GetVPNStatus() { return vpn_->Status(); }
bool App::GetKillSwitch() { return store_->KillSwitch(); }

void App::SetKillSwitch(bool on) {
    logEvent(on ? "kill switch on" : "kill switch off");
    // The stored choice and the tunnel's must end on the same, last choice.
    std::lock_guard order(killSwitchOrder_);
    store_->SetKillSwitch(on);
    // Turned off, it ends a block held after a drop: the tunnel tells page and tray at once.
    vpn_->SetKillSwitch(on);
}

bool App::GetAutoReconnect() { return store_->AutoReconnect(); }

void App::SetAutoReconnect(bool on) {
    store_->SetAutoReconnect(on);
    vpn_->SetAutoReconnect(on);
}

std::string App::GetTheme() { return store_->Theme(); }
void App::SetTheme(std::string theme) { store_->SetTheme(theme); }

// ---- network checks ------------------------------------------------------------------------

std::string App::CheckIP() { return services_.checkIP(services_.echoServices); }
DNSLeakResult App::CheckDNSLeak() { return checkDNSLeak(services_.dnsCheck); }

// ---- leak test -----------------------------------------------------------------------------

LeakReport App::RunLeakTest() {
    // A copy, so the echo services filled in below do not alter the shared setup. Tunnel status
    // and kill switch are read once, as they stand when the test begins.
    LeakTestSetup setup = services_.leakTest;
    setup.echoServices = services_.echoServices;
    return runLeakTest(setup, vpn_->Status(), store_->KillSwitch());
}

// ---- updates -------------------------------------------------------------------------------

Result<std::optional<UpdateInfo>> App::fetchUpdateInfo() { return fetchUpdateOffer(*api_, services_.platformKeys); }

void App::checkForUpdateInternal() {
    auto offer = fetchUpdateInfo();
    if (!offer) logEvent("update check failed: " + offer.error().text());
    else if (!*offer) logEvent("update check: nothing offered");
    // The result has two layers: no outer value is a failed request, and an outer value with
    // nothing inside is an answer without an offer.
    if (!offer || !*offer) return;
    const UpdateInfo& info = **offer;
    if (!isNewerVersion(info.Version, settings::kVersion)) {
        logEvent("update check: up to date");
        return;
    }
    // Only this background check honours a dismissal; CheckForUpdate(), which the page calls,
    // returns a dismissed version all the same.
    if (store_->IsUpdateDismissed(info.Version)) {
        logEvent("update check: " + info.Version + " dismissed");
        return;
    }
    {
        std::lock_guard lock(updateMu_);
        // The offer is replaced as a whole and never changed in place, so InstallUpdate() can go
        // on using its own pointer while a later check stores a new one.
        latestUpdate_ = std::make_shared<const UpdateInfo>(info);
    }
    // Without a shell the offer is still kept for InstallUpdate(), just not announced.
    if (!ctx_.load()) return;
    bringForward();
    emit("update:available", toJson(info));
}

std::optional<UpdateInfo> App::CheckForUpdate() {
    auto offer = fetchUpdateInfo();
    if (!offer) logEvent("update check failed: " + offer.error().text());
    // A failed request and an answer without an offer look alike to the page; the log tells them
    // apart.
    if (!offer || !*offer) return std::nullopt;
    if (!isNewerVersion((*offer)->Version, settings::kVersion)) return std::nullopt;
    logEvent("update check: " + (*offer)->Version + " available");
    std::lock_guard lock(updateMu_);
    latestUpdate_ = std::make_shared<const UpdateInfo>(**offer);
    return **offer;
}

void App::DismissUpdate() {
    std::shared_ptr<const UpdateInfo> latest;
    {
        std::lock_guard lock(updateMu_);
        // Only the pointer is copied under the lock, so the store is not called while it is held.
        latest = latestUpdate_;
    }
    if (latest) store_->DismissUpdate(latest->Version);
}

Error App::InstallUpdate() {
    std::shared_ptr<const UpdateInfo> latest;
    {
        std::lock_guard lock(updateMu_);
        latest = latestUpdate_;
    }
    // Installs the offer kept by the latest check that found a newer version, so one of the two
    // checks has to come first.
    if (!latest || latest->DownloadURLs.empty()) return Error("no update available");
    if (services_.installPackage) return installPackageUpdate(*latest);
    auto dir = services_.downloadDir();
    if (!dir) return Error("failed to download update");
    auto http = services_.downloadClient();
    auto trust = services_.trustCheck(http);
    auto file = downloadInstaller(latest->DownloadURLs, *http, *trust, *dir);
    if (!file) {
        std::error_code ec;
        // The error code overload does not throw on a failed removal, so the caller still gets the
        // download's error.
        std::filesystem::remove_all(*dir, ec);
        return file.error();
    }
    logEvent("update " + latest->Version + ": disconnecting before the installer starts");
    {
        // Silences page and tray for this disconnect alone. The span ends before the installer is
        // started, so if that fails the program runs on and the tunnel is heard again.
        const Leaving leaving(leaving_);
        vpn_->Disconnect();
    }
    if (Error err = services_.startInstaller(*file, installerArguments())) {
        logEvent("error: " + err.text());
        return err;
    }
    // The wait lets this call return its answer before the process ends.
    exitLater(std::chrono::seconds(1));
    return {};
}

// Each address in turn until the service has installed one; its last refusal otherwise. A refused
// address leaves nothing behind, so the next one starts afresh.
Error App::installPackageUpdate(const UpdateInfo& update) {
    logEvent("update " + update.Version + ": the tunnel service installs the package");
    // Relies on InstallUpdate() having refused an empty address list: with no address to try, err
    // would stay empty and count as installed. With three addresses of which the first is refused
    // and the second accepted, the third is not tried and the first refusal is overwritten.
    Error err;
    for (const auto& url : update.DownloadURLs) {
        err = services_.installPackage(url);
        if (!err) break;
        logEvent("update " + update.Version + " refused: " + err.text());
    }
    if (err) return err;
    logEvent("update " + update.Version + " installed: restarting");
    // Put off by a second so that the page gets this call's result before the program restarts or
    // ends.
    later(std::chrono::seconds(1), [this] {
        if (services_.restartProgram) services_.restartProgram();
        else services_.exitProcess(0);
    });
    return {};
}

std::string App::GetAppVersion() { return std::string(settings::kVersion); }

void App::OpenHelp() {
    // The address is worked out only once there is a shell to open it.
    if (auto* c = ctx_.load()) c->openURL(services_.helpURL());
}

void App::OpenBuySubscription() {
    if (auto* c = ctx_.load()) c->openURL(services_.purchaseURL());
}

}  // namespace nuo::app
