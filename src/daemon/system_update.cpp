/*
 * Fills in the options for a package update: where offers come from, how the download is made,
 * which public key applies and which installer runs.
 */
#include "daemon/system_update.h"

#include <cstdlib>

#include "app/build_settings.h"
#include "app/installer.h"
#include "app/linux/ed25519_trust.h"
#include "app/update_offer.h"

namespace nuo::daemon {

PackageUpdateOptions systemPackageUpdate(std::shared_ptr<api::Client> api, std::filesystem::path workDir) {
    std::error_code ec;
    const bool underSystemd =
        std::getenv("INVOCATION_ID") != nullptr && std::filesystem::is_directory("/run/systemd/system", ec);
    PackageUpdateOptions o;
    // The lambda holds its own share of the client, so the catalogue can still be asked after this
    // function returns.
    o.catalogue = [api] { return app::fetchUpdateOffer(*api, app::updatePlatformKeys()); };
    o.http = platform::newHttpClient(platform::systemDefaultHttpOptions(kUpdateDownloadTime));
    o.publicKey = app::buildUpdateKey();
    o.packages = newDpkg({.root = {}, .transientUnit = underSystemd});
    o.workDir = std::move(workDir);
    o.ownVersion = std::string(app::settings::kVersion);
    return o;
}

}  // namespace nuo::daemon
