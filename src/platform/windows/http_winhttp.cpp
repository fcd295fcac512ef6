/*
 * Sends each HTTP request with WinHTTP's blocking calls, on a session, connection and request
 * handle opened for that call alone. send() passes the request on, waits for the headers, then
 * reads the body until a read brings no bytes. The overall time limit counts from the start of
 * send() and is kept in two ways: a Watchdog thread closes the request handle under a blocked
 * call, and the read loop checks the clock. Failures up to reading the status code are errors;
 * later ones give a response with bodyError.
 */
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace nuo::platform {

namespace {

struct InternetDeleter {
    void operator()(void* h) const noexcept {
        if (h) WinHttpCloseHandle(h);
    }
};
using InternetHandle = std::unique_ptr<void, InternetDeleter>;

// The first call measures and the second converts, since the lengths can differ: two UTF-8 bytes
// for an accented letter become one wide character. Empty text returns early because the Windows
// function rejects a length of zero.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

Error systemError(const std::string& what, DWORD code) {
    return Error(what + ": winhttp error " + std::to_string(code));
}

int timeoutMs(std::chrono::milliseconds d) {
    // WinHTTP takes 0 as "no limit" for these settings only in some places; use a large value.
    if (d.count() <= 0) return 0x7fffffff;
    return static_cast<int>(d.count());
}

// Ends a request at the overall deadline: WinHTTP limits each phase on its own, and closing the
// request handle from another thread cancels the call that waits on it.
class Watchdog {
public:
    // Without a limit no thread starts, and the destructor finds nothing to join. `req` has to
    // outlive this object and must not be closed by others while the thread may run.
    Watchdog(InternetHandle& req, std::chrono::milliseconds limit) : req_(req) {
        if (limit.count() <= 0) return;
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(mu_);
            // False only when the limit passed with `done_` still unset. As the flag is checked
            // first, a request that ends before the thread starts waiting is noticed too.
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                // Flag and close happen under one lock, so once the closed handle has made a call
                // fail, fired() waits for the lock and then answers true.
                fired_ = true;
                WinHttpCloseHandle(req_.get());
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        // After the join no other thread touches `fired_`, so it can be read without the lock.
        if (thread_.joinable()) thread_.join();
        // A second close of the same value could hit a handle that Windows has since given to
        // someone else.
        if (fired_) (void)req_.release();  // already closed
    }
    bool fired() {
        std::lock_guard lock(mu_);
        return fired_;
    }

private:
    InternetHandle& req_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

class WinHttpClient final : public HttpClient {
public:
    explicit WinHttpClient(const HttpOptions& options) : options_(options) {}

    Result<HttpResponse> send(const HttpRequest& request) override {
        const std::string where = request.method + " " + request.url;
        const auto started = std::chrono::steady_clock::now();
        const DWORD access = options_.noProxy ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
        InternetHandle session(WinHttpOpen(L"NUO-VPN", access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        // Older Windows versions do not know the automatic proxy type; the default proxy settings
        // are the fallback there.
        if (!session && !options_.noProxy) {
            session.reset(WinHttpOpen(L"NUO-VPN", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
        }
        if (!session) return fail(systemError(where, GetLastError()));

        // WinHTTP limits each phase on its own; each gets the whole limit, and the body reading
        // below also stops at the overall deadline.
        const int whole = timeoutMs(options_.timeout);
        // A connect limit of zero falls back to the whole limit: 30000 and 0 give 30000 ms for
        // connecting, 30000 and 10000 give 10000 ms.
        const int connect = options_.connectTimeout.count() > 0 ? timeoutMs(options_.connectTimeout) : whole;
        // The four limits are for resolving, connecting, sending and receiving, in this order.
        WinHttpSetTimeouts(session.get(), whole, connect, whole, whole);
        if (options_.minTls12) {
            DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
            // A system that does not know TLS 1.3 refuses the combined value, so TLS 1.2 is then
            // set alone.
            if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
                protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
                WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
            }
        }

        std::wstring wurl = widen(request.url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // A length of -1 with a null pointer asks for a pointer into `wurl` instead of a copy.
        // `wurl` must therefore stay unchanged while the parts are in use, and since they are not
        // null-terminated they are copied by length below.
        parts.dwSchemeLength = static_cast<DWORD>(-1);
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
            return fail(systemError(where, GetLastError()));
        }
        if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
            return fail(where + ": unsupported scheme");
        }
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        // The extra part starts with the question mark of the query: "/a" and "?b=1" become
        // "/a?b=1".
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
        if (!connection) return fail(systemError(where, GetLastError()));

        const std::wstring method = widen(request.method);
        const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
        InternetHandle req(WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        if (!req) return fail(systemError(where, GetLastError()));
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // The time already used is taken off: with a limit of 30000 ms and 200 ms spent, 29800
        // remain. At least 1 ms is passed on, because zero would mean no limit. Declared after
        // `req`, the watchdog is destroyed first and can still release the handle.
        Watchdog watchdog(req, options_.timeout.count() > 0 ? std::max(options_.timeout - spent, std::chrono::milliseconds(1))
                                                            : std::chrono::milliseconds(0));
        // Even when redirects are followed, one that leads from HTTPS to plain HTTP is not.
        DWORD redirect = options_.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                                  : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirect, sizeof redirect);

        std::wstring headerBlock;
        for (const auto& [name, value] : request.headers) {
            headerBlock += widen(name) + L": " + widen(value) + L"\r\n";
        }
        // POST always carries a body, even an empty one; a body on a GET is left out.
        const bool sendBody = request.method != "GET" && (request.method == "POST" || !request.body.empty());
        const DWORD bodyLen = sendBody ? static_cast<DWORD>(request.body.size()) : 0;
        LPVOID bodyPtr = sendBody && bodyLen > 0 ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
        // A header length of -1 lets WinHTTP find the end of the null-terminated block. The body
        // is given whole, so its length is also the total length.
        if (!WinHttpSendRequest(req.get(), headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
                                headerBlock.empty() ? 0 : static_cast<DWORD>(-1L), bodyPtr, bodyLen, bodyLen, 0)) {
            // Taken before fired(), whose locking could change the thread's last error. A handle
            // closed by the watchdog is then reported as a timeout, not by its code.
            const DWORD code = GetLastError();
            return fail(watchdog.fired() ? Error(where + ": timeout") : systemError(where, code));
        }
        if (!WinHttpReceiveResponse(req.get(), nullptr)) {
            const DWORD code = GetLastError();
            return fail(watchdog.fired() ? Error(where + ": timeout") : systemError(where, code));
        }

        HttpResponse response;
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            return fail(systemError(where, GetLastError()));
        }
        response.status = static_cast<int>(status);

        std::vector<char> buf(64 * 1024);
        for (;;) {
            // Catches a server that keeps sending small pieces, and a slow onBody: each single
            // read succeeds in time, yet together they pass the limit.
            if (options_.timeout.count() > 0 && std::chrono::steady_clock::now() - started > options_.timeout) {
                response.body.clear();
                response.bodyError = Error(where + ": read body: timeout");
                break;
            }
            DWORD got = 0;
            if (!WinHttpReadData(req.get(), buf.data(), static_cast<DWORD>(buf.size()), &got)) {
                const DWORD code = GetLastError();
                // A partly collected body is dropped, while the status stays set for the caller.
                response.body.clear();
                response.bodyError = watchdog.fired() ? Error(where + ": read body: timeout")
                                                      : systemError(where + ": read body", code);
                break;
            }
            // A successful read of zero bytes marks the end of the body.
            if (got == 0) break;
            const std::string_view piece(buf.data(), got);
            if (request.onBody) {
                // Stopping keeps the status and sets bodyError; leaving the function then closes
                // the request with the rest of the body unread.
                if (!request.onBody(piece)) {
                    response.bodyError = Error(where + ": read body: body consumer stopped the transfer");
                    break;
                }
            } else {
                response.body.append(piece);
            }
        }
        return response;
    }

private:
    HttpOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(const HttpOptions& options) {
    return std::make_shared<WinHttpClient>(options);
}

}  // namespace nuo::platform
