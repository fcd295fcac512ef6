// The application object as the Linux program builds it.
#include <unistd.h>

#include "api/client.h"
#include "app/app.h"
#include "config/data_dir.h"
#include "vpn/linux/linux_platform.h"

namespace nuo::app {

std::unique_ptr<App> NewApp(NewAppOptions options) {
    auto client = api::Client::makeDefault(std::move(options.baseURLs));
    auto dataDir = config::dataDirectory();
    config::ensureDataDirectory(dataDir);
    vpn::ManagerOptions mo;
    mo.baseDir = exeDir().string();
    // The Xray configuration carries the account's credentials: as root keep it under /run, which
    // no other user can write to, rather than in the shared /tmp where a directory can be planted.
    if (geteuid() == 0) mo.tempDir = "/run";
    auto manager = std::make_unique<vpn::Manager>(std::make_shared<vpn::LinuxPlatform>(), mo);
    auto store = config::NewStore(dataDir);

    AppServices services;
    services.trayFacility = std::move(options.trayFacility);
    services.echoServices = std::move(options.echoServices);
    return std::make_unique<App>(std::move(client), std::move(manager), std::move(store), std::move(services));
}

}  // namespace nuo::app
