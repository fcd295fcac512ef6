#pragma once
// The update of the package as this system installs it: the catalogue through the account
// service, the download into a directory of root's, the build's key, and dpkg or apt.
#include <filesystem>
#include <memory>

#include "api/client.h"
#include "daemon/package_update.h"

namespace nuo::daemon {

// `api` reaches the account service's catalogue; each update gets a fresh directory in `workDir`.
// Under systemd the service's sandbox cannot write the system, so the install runs as a transient
// unit of its own. The tunnel's disconnect and the log are the caller's to add.
PackageUpdateOptions systemPackageUpdate(std::shared_ptr<api::Client> api, std::filesystem::path workDir);

}  // namespace nuo::daemon
