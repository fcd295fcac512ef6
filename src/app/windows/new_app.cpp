// The application object as the Windows program builds it.
#include "api/client.h"
#include "app/app.h"
#include "config/data_dir.h"
#include "vpn/tunnel.h"
#include "vpn/windows/real_syscalls.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::app {

std::unique_ptr<App> NewApp(NewAppOptions options) {
    auto client = api::Client::makeDefault(std::move(options.baseURLs));
    auto dataDir = config::dataDirectory();  // %APPDATA%\NUO VPN
    // The directory is prepared before NewStore is given the same path.
    config::ensureDataDirectory(dataDir);
    vpn::ManagerOptions mo;
    // The path is copied byte for byte as UTF-8, so characters outside the system's code page
    // survive.
    const std::u8string dir = exeDir().u8string();
    mo.baseDir.assign(dir.begin(), dir.end());
    auto platform = std::make_shared<vpn::WindowsPlatform>(vpn::win::realSystemCalls());
    auto manager = std::make_unique<vpn::Manager>(std::move(platform), mo);
    auto store = config::NewStore(dataDir);

    AppServices services;
    services.trayFacility = std::move(options.trayFacility);
    services.echoServices = std::move(options.echoServices);
    services.dataDir = dataDir;
    // Ownership nests: the App holds the ManagerTunnel, which holds the manager, which shares the
    // platform. The moved-from locals must not be used after this.
    return std::make_unique<App>(std::move(client), std::make_unique<vpn::ManagerTunnel>(std::move(manager)), std::move(store),
                                 std::move(services));
}

}  // namespace nuo::app
