/*
 * Streams an installer to disk from the first address that yields an acceptable file. Each attempt
 * writes to the same path, so a rejected file is removed before the next address is tried. The
 * caller gets a path only after the write, the size and the trust check have all passed.
 */
#include "app/installer.h"

#include <fstream>
#include <system_error>

namespace nuo::app {

std::shared_ptr<platform::HttpClient> newDownloadClient() {
    return platform::newHttpClient(platform::systemDefaultHttpOptions(std::chrono::seconds(120)));
}

Result<std::filesystem::path> downloadInstaller(std::span<const std::string> urls, platform::HttpClient& http,
                                                TrustCheck& trust, const std::filesystem::path& dir) {
    const auto target = dir / std::filesystem::path(std::string(installerFileName()));
    for (const auto& url : urls) {
        std::error_code ec;
        std::ofstream out;
        bool writeFailed = false;
        platform::HttpRequest req;
        req.url = url;
        // The file is opened with the first piece, so a request that fails before any body creates
        // none.
        req.onBody = [&](std::string_view piece) {
            if (!out.is_open()) {
                out.open(target, std::ios::binary | std::ios::trunc);
                if (!out) {
                    writeFailed = true;
                    return false;
                }
            }
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!out) writeFailed = true;
            return !writeFailed;
        };
        auto resp = http.send(req);
        if (!resp) {
            // Closed before the removal, since Windows does not delete a file that is still open
            // for writing.
            if (out.is_open()) out.close();
            std::filesystem::remove(target, ec);
            continue;  // no response: the next address
        }
        if (!out.is_open() && !writeFailed) out.open(target, std::ios::binary | std::ios::trunc);  // empty body
        bool good = out.is_open() && !writeFailed && !resp->bodyError;
        out.close();
        // close() flushes the last buffer, so a full disk may show only here.
        good = good && !out.fail();
        if (good) {
            auto size = std::filesystem::file_size(target, ec);
            // The trust check runs last, on the finished file: 1048575 bytes are refused without
            // asking it.
            good = !ec && size >= kInstallerMinSize && trust.trusted(target, url);
        }
        if (good) return target;
        std::filesystem::remove(target, ec);
    }
    return fail("failed to download update");
}

}  // namespace nuo::app
