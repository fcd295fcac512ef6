#pragma once
// The HTTP client seam: libcurl on Linux, WinHTTP on Windows. One send() carries one request and
// waits for the whole answer; a body can also be streamed to a callback (large downloads).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace nuo::platform {

struct HttpOptions {
    // Whole request: connecting, redirects and reading the body together. Zero means no limit.
    std::chrono::milliseconds timeout{30000};
    // Connecting including the TLS handshake. Zero means the library's default.
    std::chrono::milliseconds connectTimeout{10000};
    // Ignore every proxy, also the ones named in the environment.
    bool noProxy = true;
    // Refuse TLS versions older than 1.2.
    bool minTls12 = true;
    bool followRedirects = true;
};

// The system's own settings, as plain requests outside the account service use them: the proxy
// the system or the environment names, the TLS versions the system allows; `timeout` for the
// whole request, connecting without a limit of its own.
inline HttpOptions systemDefaultHttpOptions(std::chrono::milliseconds timeout) {
    HttpOptions o;
    o.timeout = timeout;
    o.connectTimeout = std::chrono::milliseconds(0);
    o.noProxy = false;
    o.minTls12 = false;
    return o;
}

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent as is when not empty or when the method is POST
    // When set, the body is handed over here piece by piece instead of being collected in
    // HttpResponse::body. Returning false stops the transfer (reported as a body error).
    std::function<bool(std::string_view)> onBody;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    // Set when the status line arrived but the body could not be read to its end.
    Error bodyError;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // An error when no response arrived (address unreachable, TLS failure, timeout before the
    // status line, a URL that cannot be used).
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

std::shared_ptr<HttpClient> newHttpClient(const HttpOptions& options = {});

}  // namespace nuo::platform
