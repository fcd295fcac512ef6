#pragma once
// An update of the package, installed by the tunnel service when a member of its group asks.
// The address must be one the catalogue offers for this system; the file is downloaded into a
// fresh directory of the service's own within a size and a time limit, and must carry a detached
// Ed25519 signature (the address plus ".sig") by the key built into the service; the package must
// be ours, for this machine's architecture, and newer than the one installed. Anything else is
// refused with a text of its own, with nothing installed and nothing left behind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/update.h"
#include "common/error.h"
#include "daemon/package_manager.h"
#include "platform/http.h"

namespace nuo::daemon {

inline constexpr std::uintmax_t kMaxUpdateBytes = 256ull * 1024 * 1024;
inline constexpr std::chrono::minutes kUpdateDownloadTime{10};
inline constexpr std::string_view kPackageName = "nuo-vpn";

struct PackageUpdateOptions {
    // The catalogue's offer for this system; nullopt when it offers nothing.
    std::function<Result<std::optional<app::UpdateInfo>>()> catalogue;
    std::shared_ptr<platform::HttpClient> http;  // fetches the file and its signature
    std::string publicKey;                       // the raw 32-byte key; any other size trusts nothing
    std::shared_ptr<PackageManager> packages;
    std::filesystem::path workDir;  // made 0700 when missing; each update gets a fresh directory in it
    // Compared with when dpkg has not installed the package (a service run from a build).
    std::string ownVersion;
    std::uintmax_t maxBytes = kMaxUpdateBytes;
    std::function<void()> beforeInstall;  // every check passed: the tunnel goes down here
    std::function<void(std::string_view)> log;
};

class PackageUpdate {
public:
    explicit PackageUpdate(PackageUpdateOptions options);

    // One update at a time; a second request meanwhile is refused.
    Error install(std::string_view url);
    // Ends a download under way (the service is stopping); an install that has begun runs on.
    void cancel();

private:
    Error installChecked(const std::string& url);
    Result<std::filesystem::path> download(const std::string& url, const std::filesystem::path& dir);
    Error checkPackage(const std::filesystem::path& deb);
    void note(std::string_view text) const;

    PackageUpdateOptions opts_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancelled_{false};
};

}  // namespace nuo::daemon
