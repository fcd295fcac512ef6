// TEMPORARY stand-in until the Windows tunnel backend lands (branch winvpn brings the real NewApp
// for Windows and this file goes): the application object with a tunnel platform that refuses
// every tunnel operation, so that the window program builds and runs.
#include "api/client.h"
#include "app/app.h"
#include "config/data_dir.h"
#include "vpn/platform.h"

namespace nuo::app {

namespace {
// Satisfies vpn::Platform without touching the system. Operations that would have to deliver or
// set up something fail with kMissing, yes-or-no questions answer no, and the undoing operations
// do nothing and report no error.
class NoTunnelPlatform final : public vpn::Platform {
public:
    std::string xrayFileName() const override { return "xray.exe"; }
    std::string tun2socksFileName() const override { return "tun2socks.exe"; }
    std::optional<uint32_t> tunnelGroupId() const override { return std::nullopt; }
    bool isAdmin() override { return false; }
    // Reporting success fits here, since this class never starts a process or adds a route that
    // would need undoing.
    Error killProcessByName(std::string_view) override { return {}; }
    Error nativeDeleteRoute(std::string_view, uint8_t, std::string_view, uint32_t) override { return {}; }
    // An error rather than a default GatewayInfo, which a caller could take for a real gateway.
    Result<vpn::GatewayInfo> getGatewayInfoNative() override { return fail(kMissing); }
    bool isInterfaceUp(uint32_t) override { return false; }
    // Agrees with configureTUNBatch, which never creates an interface.
    bool interfaceExists(std::string_view) override { return false; }
    Result<uint32_t> getInterfaceIndex(std::string_view) override { return fail(kMissing); }
    Result<uint32_t> configureTUNBatch(std::string_view, std::string_view, std::string_view, std::string_view,
                                       const std::vector<std::string>&) override {
        return fail(kMissing);
    }
    Error setupRoutesBatch(std::string_view, std::string_view, uint32_t, uint32_t, std::string_view) override {
        return Error(kMissing);
    }
    void removeRoutesBatch(std::string_view, std::string_view, uint32_t, uint32_t, std::string_view) override {}
    Result<vpn::AdapterStats> getAdapterStats(std::string_view) override { return fail(kMissing); }
    void flushDNSCache() override {}
    void addFirewallRules(std::string_view, std::string_view) override {}
    // Turning the kill switch on has to fail visibly, because success would claim a block that
    // does not exist. Turning it off can stay silent, as it was never on.
    Error enableKillSwitch(std::string_view, std::string_view, std::string_view) override { return Error(kMissing); }
    void disableKillSwitch() override {}
    void killSwitchCleanup() override {}
    Result<std::unique_ptr<vpn::Process>> startProcess(const vpn::ProcessStart&) override { return fail(kMissing); }

private:
    // One text for all refusals, usable both in fail and as an Error.
    static constexpr const char* kMissing = "the Windows tunnel backend is not part of this build";
};
}  // namespace

// Assembles the App from the API client, a manager on the refusing platform and the settings
// store, so the rest of the program runs while tunnel operations return errors.
std::unique_ptr<App> NewApp(NewAppOptions options) {
    auto client = api::Client::makeDefault(std::move(options.baseURLs));
    auto dataDir = config::dataDirectory();
    // Comes before NewStore so that the store is given a directory already prepared.
    config::ensureDataDirectory(dataDir);
    vpn::ManagerOptions mo;
    mo.baseDir = exeDir().string();
    auto manager = std::make_unique<vpn::Manager>(std::make_shared<NoTunnelPlatform>(), mo);
    auto store = config::NewStore(dataDir);
    AppServices services;
    services.trayFacility = std::move(options.trayFacility);
    services.echoServices = std::move(options.echoServices);
    return std::make_unique<App>(std::move(client), std::move(manager), std::move(store), std::move(services));
}

}  // namespace nuo::app
