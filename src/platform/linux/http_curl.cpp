/*
 * Sends each HTTP request over its own libcurl easy handle, which is gone when the call returns,
 * so no connection is reused between calls. send() sets the options and blocks in
 * curl_easy_perform, which calls onHeader and onWrite as data arrives; these keep their progress
 * in a Transfer on send()'s stack. From that progress and the last status code send() then decides
 * whether a failed transfer is an error or a response with bodyError. The client object holds
 * nothing but its options.
 */
#include <curl/curl.h>
#include <fcntl.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/http.h"

namespace nuo::platform {

namespace {

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// Shared by send() and the curl callbacks through their user pointer; it borrows both the request
// and the response.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    bool headersDone = false;  // the header block of the current response has ended
    bool aborted = false;      // the body callback asked to stop
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // One transfer can bring several header blocks, as after a redirect. With a 302 followed by a
    // 200, headersDone turns true at the blank line of the 302, false at the next status line and
    // true again at the end of the second block.
    if (line.starts_with("HTTP/")) {
        t->headersDone = false;
    } else if (line == "\r\n" || line == "\n") {
        t->headersDone = true;
    }
    // Any other count than the one handed in makes curl end the transfer with an error.
    return size * count;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view piece(data, size * count);
    if (t->request->onBody) {
        if (!t->request->onBody(piece)) {
            // curl reports only a general write error for this, so the flag lets send() name the
            // real cause.
            t->aborted = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        t->response->body.append(piece);
    }
    return piece.size();
}

// Every socket the transfer opens is close-on-exec, so no started program inherits one.
int onSocket(void*, curl_socket_t fd, curlsocktype) {
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(const HttpOptions& options) : options_(options) {
        static std::once_flag once;
        // curl's global set-up has to come before the first easy handle and must not race with
        // itself, so the first client does it once for the process.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    Result<HttpResponse> send(const HttpRequest& request) override {
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) return fail("http: cannot create a transfer");
        CURL* h = easy.get();

        HttpResponse response;
        Transfer t{&request, &response};
        char errbuf[CURL_ERROR_SIZE] = {};

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps curl from using signals for its timeouts, which would disturb a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.minTls12) {
            // This is a lower bound; newer TLS versions can still be negotiated.
            curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        }
        if (options_.noProxy) {
            // An empty proxy also overrides http_proxy and friends from the environment.
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        }
        if (options_.followRedirects) {
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
            // An eleventh redirect fails the transfer. The status is then still a 3xx, so send()
            // returns an error.
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        }
        if (options_.timeout.count() > 0) {
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
        }
        if (options_.connectTimeout.count() > 0) {
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
        }

        if (request.method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        // A body on a GET is not sent. For other methods, setting the post fields would by itself
        // make the request a POST, but the custom method set above keeps its name, so a DELETE
        // with a body goes out as DELETE.
        if (request.method != "GET" && (request.method == "POST" || !request.body.empty())) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // curl does not copy the body, so it must stay unchanged until the transfer ends. The
            // size set before it lets the body contain zero bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }

        std::unique_ptr<curl_slist, SlistDeleter> headers;
        auto addHeader = [&](const std::string& line) {
            // Appending returns the head of the list, or null with the old list intact. The old
            // pointer is released before the reset, since the new head is usually the same list
            // and would otherwise be freed.
            curl_slist* next = curl_slist_append(headers.get(), line.c_str());
            if (next) {
                (void)headers.release();
                headers.reset(next);
            }
        };
        for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
        addHeader("Expect:");  // no 100-continue round trip for larger bodies
        // curl keeps just the pointer, so `headers` has to outlive the transfer.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        // The code of the last response received, or 0 when none arrived.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK) {
            response.status = static_cast<int>(status);
            return response;
        }
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (t.aborted) detail = "body consumer stopped the transfer";
        // A redirect's own headers are complete when the next hop fails. After a 302 to a host
        // that refuses the connection, status is 302 and headersDone is true; without this test
        // the caller would get the 302 as its answer.
        const bool followingRedirect = options_.followRedirects && status >= 300 && status < 400;
        if (t.headersDone && status > 0 && !followingRedirect) {
            response.status = static_cast<int>(status);
            // A partly collected body is dropped; pieces already given to onBody stay with the
            // caller.
            response.body.clear();
            response.bodyError = Error(request.method + " " + request.url + ": read body: " + detail);
            return response;
        }
        return fail(request.method + " " + request.url + ": " + detail);
    }

private:
    HttpOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(const HttpOptions& options) {
    return std::make_shared<CurlHttpClient>(options);
}

}  // namespace nuo::platform
