#pragma once
// Downloading and starting the update's installer.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/update.h"
#include "common/error.h"
#include "platform/http.h"

namespace nuo::app {

inline constexpr std::uintmax_t kInstallerMinSize = 1048576;

// The operating system's word on a downloaded installer (Windows: Authenticode of the expected
// publisher; Linux: a detached Ed25519 signature at the address plus ".sig").
class TrustCheck {
public:
    virtual ~TrustCheck() = default;
    virtual bool trusted(const std::filesystem::path& file, const std::string& url) = 0;
};

// The build's trust check; `http` fetches what the check needs besides the file.
std::unique_ptr<TrustCheck> newInstallerTrustCheck(std::shared_ptr<platform::HttpClient> http);

// The platform keys searched in the catalogue, in order, and the installer's silent argument.
std::span<const std::string_view> updatePlatformKeys();
std::vector<std::string> installerArguments();
std::string_view installerFileName();

// A fresh directory in the user's temporary directory that only the user can enter.
Result<std::filesystem::path> makePrivateDownloadDir();

// Starts the installer without waiting for it: "failed to start installer: <reason>".
Error startInstaller(const std::filesystem::path& file, const std::vector<std::string>& args);

// The plain client of the download: 120 s for the whole request, no service headers.
std::shared_ptr<platform::HttpClient> newDownloadClient();

// Tries every address in order: the body streamed into `dir`/installerFileName(); kept when the
// copy succeeded, it has at least 1 MiB and the trust check accepts it, else deleted.
// "failed to download update" when no address gives a usable file.
Result<std::filesystem::path> downloadInstaller(std::span<const std::string> urls, platform::HttpClient& http,
                                                TrustCheck& trust, const std::filesystem::path& dir);

}  // namespace nuo::app
