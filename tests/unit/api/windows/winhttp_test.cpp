// The WinHTTP side of the HTTP seam against a small loopback server inside the test.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http.h"

namespace {

using namespace std::chrono_literals;

// Answers each connection with one fixed reply (after an optional delay) and keeps the request.
class OneReplyServer {
public:
    // Binds to port 0, so the system picks a free port, and getsockname reads it back for the
    // test's URL. Listening starts before the thread does, so a client may connect as soon as the
    // constructor returns, even if accept has not been called yet.
    OneReplyServer(std::string reply, std::chrono::milliseconds delay = 0ms) : reply_(std::move(reply)), delay_(delay) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(listener_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread may be blocked in accept, and closing the listener makes that
    // call fail and the loop end. Joining first could wait forever. WSACleanup comes last, when
    // the thread no longer uses sockets.
    ~OneReplyServer() {
        stop_ = true;
        closesocket(listener_);
        thread_.join();
        WSACleanup();
    }
    int port = 0;
    // The last request as received. It is stored before the reply goes out, so it is complete once
    // the client has its answer, and the next connection overwrites it.
    std::string request;

private:
    void serve() {
        while (!stop_) {
            SOCKET c = accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            std::string got;
            char buf[4096];
            // Headers, then as much body as Content-Length says.
            for (;;) {
                // One recv may bring only part of a request, so pieces are gathered until the
                // blank line and the announced body are there.
                const int n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
                const auto end = got.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                std::size_t want = 0;
                // "Content-Length: " is 16 characters long, and stoul stops at the line's end. For
                // the body {"a":1} this gives 7; a request without the header is complete at the
                // blank line.
                if (auto cl = got.find("Content-Length: "); cl != std::string::npos) want = std::stoul(got.substr(cl + 16));
                if (got.size() >= end + 4 + want) break;
            }
            request = got;
            std::this_thread::sleep_for(delay_);
            send(c, reply_.data(), static_cast<int>(reply_.size()), 0);
            shutdown(c, SD_BOTH);
            closesocket(c);
        }
    }
    std::string reply_;
    std::chrono::milliseconds delay_;
    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A 404 is an answer, not an error: the result holds its status and body. The second request goes
// over a new connection to the same server and takes the body through onBody, which leaves the
// result's own body empty.
TEST(WinHttpSeam, SendsHeadersAndBodyAndReadsOrStreamsTheAnswer) {
    OneReplyServer srv("HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world");
    auto http = nuo::platform::newHttpClient();
    nuo::platform::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(srv.port) + "/auth/login?x=1";
    req.headers = {{"Content-Type", "application/json"}, {"X-Srv-Type", "XRAY"}};
    req.body = R"({"a":1})";
    auto r = http->send(req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "hello world");
    EXPECT_FALSE(r->bodyError);
    EXPECT_TRUE(srv.request.starts_with("POST /auth/login?x=1 HTTP/1.1\r\n")) << srv.request;
    EXPECT_NE(srv.request.find("X-Srv-Type: XRAY\r\n"), std::string::npos);
    EXPECT_TRUE(srv.request.ends_with("\r\n\r\n{\"a\":1}")) << srv.request;

    std::string streamed;
    req.method = "GET";
    req.body.clear();
    req.onBody = [&](std::string_view piece) {
        streamed.append(piece);
        return true;
    };
    r = http->send(req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(streamed, "hello world");
    EXPECT_TRUE(r->body.empty());
}

// Covers three ways to get no answer: a port where nothing is expected to listen, a scheme that is
// not HTTP, and a server that replies after 2000 ms to a client that waits 300 ms. The server's
// destructor joins its sleeping thread, so the test can take about two seconds even when the
// timeout comes early.
TEST(WinHttpSeam, NoAnswerIsAnErrorAndTheTimeoutHolds) {
    auto http = nuo::platform::newHttpClient();
    nuo::platform::HttpRequest req;
    req.url = "http://127.0.0.1:1/";
    EXPECT_FALSE(http->send(req));
    req.url = "ftp://127.0.0.1/";
    EXPECT_FALSE(http->send(req));

    OneReplyServer slow("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2000ms);
    nuo::platform::HttpOptions o;
    o.timeout = 300ms;
    auto impatient = nuo::platform::newHttpClient(o);
    req.url = "http://127.0.0.1:" + std::to_string(slow.port) + "/";
    // Windows cancels the waiting call when the deadline closes the request; Wine lets the call
    // finish first, so only the outcome is checked here, not how soon it came.
    auto r = impatient->send(req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("timeout"), std::string::npos) << r.error().text();
}

}  // namespace
