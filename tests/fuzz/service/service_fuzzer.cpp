// libFuzzer target: the first byte picks the HTTP status and the operation, the rest is the body
// the account service answers with. It runs through the client's envelope reading and the
// operation's record decoder, and the content also through the update catalogue reader. Every
// failure must carry a text; every record that decodes must write out as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/auth.h"
#include "api/client.h"
#include "app/update.h"
#include "common/json_writer.h"

namespace {

constexpr std::string_view kPlatformKeys[] = {"WIN_64", "WIN_32"};

void check(bool ok) {
    if (!ok) std::abort();
}

class CannedHttp final : public nuo::platform::HttpClient {
public:
    int status = 200;
    std::string body;
    nuo::Result<nuo::platform::HttpResponse> send(const nuo::platform::HttpRequest&) override {
        return nuo::platform::HttpResponse{status, body, {}};
    }
};

template <class R>
void checkResult(const R& r) {
    if (!r) {
        check(!r.error().text().empty());
    } else if constexpr (!std::is_void_v<typename R::value_type>) {
        (void)nuo::json::marshal(nuo::app::toJsonValue(*r));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    auto http = std::make_shared<CannedHttp>();
    constexpr int kStatuses[] = {200, 200, 200, 400, 403, 404};
    http->status = kStatuses[(selector >> 4) % std::size(kStatuses)];
    http->body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    nuo::api::Client client(http, {"http://127.0.0.1:1"}, {0, std::chrono::milliseconds(0), [](auto) {}});
    nuo::api::AuthManager auth(client);

    switch (selector % 7) {
        case 0: {
            auto r = auth.Login("user@example.com", "password");
            checkResult(r);
            if (!r && auth.GetPending2FA()) checkResult(auth.Verify2FA("123456", "email"));
            break;
        }
        case 1: checkResult(auth.FetchUser()); break;
        case 2: checkResult(auth.GetLocations()); break;
        case 3: (void)nuo::json::marshal(nuo::api::toJson(auth.GetAppSettings())); break;
        case 4: checkResult(auth.SaveAppSettings("DEU#NLD")); break;
        case 5: checkResult(auth.GetConnection(7, "0b2f6a2c-5c3e-4b8e-9d7a-1f2e3d4c5b6a")); break;
        case 6: {
            nuo::api::Response resp = client.Get("/apps");
            if (resp.error) {
                check(!resp.error.text().empty());
                break;
            }
            const std::string content = resp.content ? resp.content->dump() : std::string("null");
            auto offer = nuo::app::findUpdate(content, kPlatformKeys);
            if (!offer) {
                check(!offer.error().text().empty());
            } else if (*offer) {
                check(!(*offer)->Version.empty() && !(*offer)->DownloadURLs.empty());
                (void)nuo::json::marshal(nuo::app::toJson(**offer));
            }
            break;
        }
    }
    return 0;
}
