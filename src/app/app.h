#pragma once
// The application object: the page's whole interface (its public methods), the connection
// orchestration, the session restore at start, the tray's actions and the update checker.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.h"
#include "api/client.h"
#include "api/records.h"
#include "app/installer.h"
#include "app/leak_test.h"
#include "app/netcheck.h"
#include "app/shell.h"
#include "app/tray.h"
#include "app/update.h"
#include "common/event_log.h"
#include "config/store.h"
#include "vpn/tunnel.h"
#include "vpn/task_group.h"
#include "vpn/types.h"

namespace nuo::app {

// Everything App needs besides its four owned objects; NewApp fills it with the real parts,
// tests with their own.
struct AppServices {
    std::unique_ptr<TrayFacility> trayFacility;  // null: no tray
    std::string trayIcon;

    std::vector<std::string> echoServices;
    std::function<std::string(const std::vector<std::string>&)> checkIP;  // empty: a 5 s client
    DnsCheck dnsCheck;

    // Leak test: its echo services are `echoServices`; an empty resolver-echo name or IPv6 host
    // means the build's, and empty probes the real ones.
    LeakTestSetup leakTest;

    // Update installer.
    std::function<std::shared_ptr<platform::HttpClient>()> downloadClient;  // empty: newDownloadClient
    std::function<std::unique_ptr<TrustCheck>(std::shared_ptr<platform::HttpClient>)> trustCheck;  // empty: the build's
    std::function<Result<std::filesystem::path>()> downloadDir;  // empty: makePrivateDownloadDir
    std::function<Error(const std::filesystem::path&, const std::vector<std::string>&)> startInstaller;
    std::span<const std::string_view> platformKeys = updatePlatformKeys();
    // Linux: the update is a package that the tunnel service downloads, checks and installs from
    // one of the offer's addresses; the program never runs a downloaded file. Empty: the
    // installer is downloaded, checked and started here.
    std::function<Error(const std::string& url)> installPackage;
    // After the package is installed: the program starts again as its new version. Empty: it ends.
    std::function<void()> restartProgram;

    // Ends the process (the quit and installer timers); empty: std::_Exit.
    std::function<void(int)> exitProcess;
    Sleeper* sleeper = nullptr;  // the update checker and the exit timers; null: a real one
    // Page addresses, deciphered on each call; empty: the build's.
    std::function<std::string()> helpURL, purchaseURL;

    // The data directory: the event log "nuo-vpn.log" lives there and the diagnostics read
    // settings.json from it. Empty: no event log.
    std::filesystem::path dataDir;
};

class App {
public:
    App(std::unique_ptr<api::Client> api, std::unique_ptr<vpn::Tunnel> vpn, std::unique_ptr<config::Store> store,
        AppServices services);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Window shell hooks.
    void startup(Shell* ctx);
    void shutdown();
    // Ends the update checker, waits for the background tasks and lets go of the shell: after
    // this no event is emitted. Hosts call it before their shell goes away.
    void stop();
    bool beforeClose();  // true keeps the window open (hidden)

    // Session.
    Result<api::User> Login(std::string email, std::string password);
    Error SendEmailCode();
    Result<api::User> Verify2FA(std::string code, std::string method);
    Result<api::User> VerifyEmailCode(std::string code);
    Result<api::User> VerifyAppCode(std::string code);
    void Logout();
    bool IsLoggedIn();
    std::optional<api::User> GetUser();

    // Regions and selection.
    Result<std::vector<api::Location>> GetLocations();
    std::string GetPinnedRegions();
    Error SetPinnedRegions(std::string value);
    std::int64_t GetSelectedLocationID();
    void SetSelectedLocationID(std::int64_t id);
    std::string GetSelectedLocationName();
    void SetSelectedLocationName(std::string name);
    std::string GetCustomServerID();
    void SelectCustomServer(std::string id);
    std::vector<config::CustomServer> GetCustomServers();
    Result<config::CustomServer> AddCustomServer(std::string name, std::string link);
    void RemoveCustomServer(std::string id);
    std::string ParseServerName(std::string link);

    // Connection.
    Error Connect(std::int64_t regionId);
    Error ConnectCustomServer(std::string id);
    Error Disconnect();
    vpn::VPNStatus GetVPNStatus();
    bool GetKillSwitch();
    void SetKillSwitch(bool on);
    // Automatic reconnect after a drop (on by default).
    bool GetAutoReconnect();
    void SetAutoReconnect(bool on);

    std::string GetTheme();
    void SetTheme(std::string theme);

    std::string CheckIP();
    DNSLeakResult CheckDNSLeak();

    // Leak test: reads only, never fails; the findings and the verdict are in the report.
    LeakReport RunLeakTest();

    std::optional<UpdateInfo> CheckForUpdate();
    void DismissUpdate();
    Error InstallUpdate();
    std::string GetAppVersion();

    void OpenHelp();
    void OpenBuySubscription();

    // Diagnostics: writes the bundle into the Downloads directory (else the data directory) and
    // answers the file's path.
    Result<std::string> SaveDiagnostics();
    // The bundle into `target` (a directory, or the new file's name); empty: as SaveDiagnostics.
    Result<std::filesystem::path> saveDiagnostics(const std::filesystem::path& target);
    // The event log (null without a data directory).
    EventLog* eventLog() { return eventLog_.get(); }

    // Internal operations, public for the hosts and tests.
    void checkForUpdateInternal();
    Result<std::optional<UpdateInfo>> fetchUpdateInfo();
    void updateTrayStatus(std::string_view state);
    // `blocked`: the kill switch holds its block while no tunnel carries traffic.
    void updateTrayStatus(std::string_view state, bool blocked);
    void quitFromTray();  // the tray's Quit item
    bool quitting() const { return quitting_.load(); }
    Tray* tray() { return tray_.get(); }
    api::Client& client() { return *api_; }

private:
    void emit(std::string_view name, const Json& data = nullptr);
    // Page and tray follow the tunnel: each state it passes through, as far as it shows anything
    // new ("vpn:state", "vpn:reconnect", "vpn:error", the tray).
    void tunnelChanged(const vpn::VPNStatus& s);
    // Quitting, or the installer takes over: page and tray are on their way out and hear nothing.
    bool leaving() const { return quitting_.load() || leaving_.load() > 0; }
    // What the tunnel never sees: "connecting" while the connection is fetched, and the fetch's
    // failure ("error" with its text).
    void beforeTunnel(std::string_view state, std::string error = {});
    // Under stateOrder_. `errorText`: what "vpn:error" carries, when not the status's own message.
    void show(const vpn::VPNStatus& next, const std::string* errorText = nullptr);
    void startConnectTask(std::string link, std::string name);
    void handKillSwitchToTunnel();
    void handAutoReconnectToTunnel();
    void bringForward();
    Result<api::User> signedIn(Result<api::User> r);
    // `then` after the wait, unless the program stops meanwhile.
    void later(std::chrono::milliseconds after, std::function<void()> then);
    void exitLater(std::chrono::milliseconds after);
    Error installPackageUpdate(const UpdateInfo& update);
    void logEvent(std::string_view text);  // to the event log, when there is one

    // Fields in the order the application object keeps them.
    std::atomic<Shell*> ctx_{nullptr};
    std::unique_ptr<api::Client> api_;
    std::unique_ptr<api::AuthManager> auth_;
    std::unique_ptr<vpn::Tunnel> vpn_;
    std::unique_ptr<config::Store> store_;
    std::atomic<bool> quitting_{false};
    // While above zero (the installer's disconnect) page and tray hear nothing of the tunnel:
    // the program is on its way out, as when it quits.
    std::atomic<int> leaving_{0};
    std::mutex updateMu_;
    std::shared_ptr<const UpdateInfo> latestUpdate_;
    // Kill-switch choices, store and tunnel together, one at a time in the order they came.
    std::mutex killSwitchOrder_;
    // What page and tray were last told, told one state at a time. Never held while the tunnel
    // is called: the tunnel tells its states while its own calls run.
    std::mutex stateOrder_;
    vpn::VPNStatus shown_{std::string(vpn::kStateDisconnected), "", "", 0, 0, 0, ""};
    // The user's connects under way, and the failure one of them met, held until it returns: the
    // page hears that connect's own error (the status keeps the tunnel's sentence for it).
    int ownConnects_ = 0;
    std::optional<vpn::VPNStatus> heldFailure_;

    AppServices services_;
    std::unique_ptr<EventLog> eventLog_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<StoppableSleeper> ownSleeper_;
    Sleeper* sleeper_;
    std::thread updateChecker_;
    vpn::TaskGroup tasks_;  // connect tasks and exit timers, joined when the object goes
};

// Builds the application object as the program runs it: the service client over the build's
// addresses (or `baseURLs` when given), the data directory, the tunnel (the manager over this
// system's platform in the program's directory, or on Linux without root the tunnel service),
// and the settings store.
struct NewAppOptions {
    std::vector<std::string> baseURLs;      // empty: the build's
    std::vector<std::string> echoServices;  // empty: the build's
    std::unique_ptr<TrayFacility> trayFacility;
    std::string tunnelSocket;  // Linux, not root: the tunnel service's socket; empty: its usual place
    // Linux, root: the tunnel service's tunnel when its socket is there, instead of one of its own
    // (the diagnostics tool describes the connection the service holds).
    bool tunnelServiceWhenRunning = false;
};
std::unique_ptr<App> NewApp(NewAppOptions options = {});

// The directory that holds the running executable, or "." when it cannot be found.
std::filesystem::path exeDir();

}  // namespace nuo::app
