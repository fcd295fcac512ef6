#pragma once
// The account service client: base-address failover, retries with a growing pause, the service's
// headers and response envelope, and readable texts for the service's refusals.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "platform/http.h"

namespace nuo::api {

// One per-field complaint of the service.
struct FieldError {
    std::string field;
    std::string message;
};

// What a request gives back: the envelope's raw "content" (nullopt when the member is absent),
// its "type", and the error. Content and type also come back beside the service's refusal.
struct Response {
    std::optional<nlohmann::json> content;
    std::int64_t type = 0;
    Error error;
};

// The readable text of a refusal.
std::string buildErrorMessage(std::int64_t type, const std::vector<FieldError>& fields);

class Client {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    struct Options {
        int maxRetries = 3;
        std::chrono::milliseconds baseDelay{500};
        Sleep sleep;  // empty: std::this_thread::sleep_for
    };

    // `baseURLs` is the fixed list of base addresses; each entry carries no trailing "/".
    Client(std::shared_ptr<platform::HttpClient> http, std::vector<std::string> baseURLs);
    Client(std::shared_ptr<platform::HttpClient> http, std::vector<std::string> baseURLs, Options options);

    // The program's own client: the service transport over `baseURLs`, or over the build's
    // deciphered base addresses when it is empty.
    static std::unique_ptr<Client> makeDefault(std::vector<std::string> baseURLs = {});
    // TLS 1.2 or later, 10 s handshake, 30 s whole request, no proxy, redirects followed.
    static std::shared_ptr<platform::HttpClient> makeServiceHttpClient();

    void SetToken(std::string token);
    std::string GetToken() const;

    std::string baseURL() const;
    void switchURL();
    std::size_t urlIndex() const;

    Response doRequest(std::string_view method, std::string_view path,
                       const std::optional<nlohmann::ordered_json>& body);
    Response Get(std::string_view path);
    Response Post(std::string_view path, const nlohmann::ordered_json& body);
    Response PostWithType(std::string_view path, const nlohmann::ordered_json& body);

private:
    void pause(std::chrono::milliseconds d) const;

    std::shared_ptr<platform::HttpClient> http_;
    const std::vector<std::string> baseURLs_;
    const Options options_;

    mutable std::shared_mutex mu_;
    std::string token_;
    std::size_t urlIndex_ = 0;
};

}  // namespace nuo::api
