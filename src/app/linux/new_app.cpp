// The application object as the Linux program builds it.
#include <unistd.h>

#include <filesystem>

#include "api/client.h"
#include "app/app.h"
#include "app/linux/restart_program.h"
#include "config/data_dir.h"
#include "daemon/client.h"
#include "daemon/protocol.h"
#include "daemon/system_update.h"
#include "vpn/linux/root_manager.h"

namespace nuo::app {

std::unique_ptr<App> NewApp(NewAppOptions options) {
    auto client = api::Client::makeDefault(options.baseURLs);
    auto dataDir = config::dataDirectory();
    config::ensureDataDirectory(dataDir);
    // Root owns the tunnel itself; a program that runs as the user asks the tunnel service.
    std::string socket = options.tunnelSocket.empty() ? std::string(daemon::kSocketPath) : options.tunnelSocket;
    std::error_code ec;
    const bool own = geteuid() == 0 && !(options.tunnelServiceWhenRunning && std::filesystem::is_socket(socket, ec));
    std::unique_ptr<vpn::Tunnel> tunnel;
    AppServices services;
    // The update is a package: the tunnel service installs it, or root with a tunnel of its own
    // does what the service would.
    if (own) {
        tunnel = std::make_unique<vpn::ManagerTunnel>(vpn::newRootManager(exeDir().string()));
        auto setup = daemon::systemPackageUpdate(api::Client::makeDefault(options.baseURLs), dataDir / "updates");
        setup.beforeInstall = [t = tunnel.get()] { t->Disconnect(); };
        auto updater = std::make_shared<daemon::PackageUpdate>(std::move(setup));
        services.installPackage = [updater](const std::string& url) { return updater->install(url); };
    } else {
        auto service = std::make_unique<daemon::ServiceTunnel>(std::move(socket));
        services.installPackage = [s = service.get()](const std::string& url) { return s->installUpdate(url); };
        tunnel = std::move(service);
    }
    services.restartProgram = [] { restartThisProgram(); };
    auto store = config::NewStore(dataDir);

    services.trayFacility = std::move(options.trayFacility);
    services.echoServices = std::move(options.echoServices);
    services.dataDir = dataDir;
    return std::make_unique<App>(std::move(client), std::move(tunnel), std::move(store), std::move(services));
}

}  // namespace nuo::app
