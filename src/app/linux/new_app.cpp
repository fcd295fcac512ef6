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
    auto platform = std::make_shared<vpn::LinuxPlatform>();
    auto manager = std::make_unique<vpn::Manager>(platform, mo);
    auto store = config::NewStore(dataDir);

    AppServices services;
    services.trayFacility = std::move(options.trayFacility);
    services.echoServices = std::move(options.echoServices);
    if (options.checkTunnelAccess) {
        services.tunnelAccess = [platform] {
            if (platform->isAdmin()) return Error();
            return Error(
                "Cannot connect: this process lacks the CAP_NET_ADMIN capability, which the tunnel needs to set up "
                "its network interface, routes and firewall rules. Start NUO VPN as root or with CAP_NET_ADMIN as an "
                "ambient capability.");
        };
    }
    return std::make_unique<App>(std::move(client), std::move(manager), std::move(store), std::move(services));
}

}  // namespace nuo::app
