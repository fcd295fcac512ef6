// CheckIP against echo services on loopback.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/netcheck.h"

namespace nuo::app {
namespace {

// Answers GET /ip with one fixed body and status from a thread of its own. The address from url()
// works only while the object lives, so the tests keep these as locals until their checks are
// done.
class Echo {
public:
    explicit Echo(std::string body, int status = 200) {
        srv_.Get("/ip", [body, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "text/plain");
        });
        port_ = srv_.bind_to_any_port("127.0.0.1");
        // The port is bound before the thread starts, so url() is right as soon as the constructor
        // returns.
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
    }
    ~Echo() {
        // stop() makes listen_after_bind() return; joining first would wait forever.
        srv_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }

private:
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
};

// A port that refuses connections: bound once, then freed.
std::string closedURL() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port lets the kernel pick a free port, which getsockname() then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The port is kept in network byte order: without ntohs, 8080 (0x1F90) would read as 36895
    // (0x901F) on a little-endian machine.
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ip";
}

// A port that accepts connections and never answers.
class Silent {
public:
    // Nothing calls accept(): the kernel completes the handshake for the listen queue, so the
    // client connects and then waits for an answer.
    Silent() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Silent() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }

private:
    int fd_;
    int port_;
};

TEST(CheckIP, FirstAddressWins) {
    Echo page("<html>no address here</html>");
    Echo v4("203.0.113.7\r\n");
    // Spaces and an error status around a good address: it still counts, and comes back trimmed.
    Echo v6(" 2001:db8::1 ", 503);
    // The leading zero alone must disqualify this one, as some parsers read 010 as octal 8.
    Echo leadingZero("010.0.0.1");
    struct Case {
        const char* name;
        std::vector<std::string> services;
        const char* want;
    } cases[] = {
        {"page then address", {page.url(), v4.url(), v6.url()}, "203.0.113.7"},
        {"status not looked at", {v6.url(), v4.url()}, "2001:db8::1"},
        {"unreachable first", {closedURL(), v4.url()}, "203.0.113.7"},
        {"no valid address", {page.url(), leadingZero.url()}, ""},
        {"all unreachable", {closedURL(), closedURL(), closedURL()}, ""},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(checkIP(c.services), c.want) << c.name;
        // Refused connections must fail at once: even three in a row stay below what one silent
        // service costs.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    }
}

// The address check runs with the system's own settings, a proxy from the environment included.
TEST(CheckIP, GoesThroughTheSystemsProxy) {
    httplib::Server proxy;
    std::string asked;
    // A client sends a proxy the whole URL as the request target, so the pattern takes anything
    // and the target is kept for comparison.
    proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        asked = req.target;
        res.set_content("192.0.2.44", "text/plain");
    });
    const int port = proxy.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { proxy.listen_after_bind(); });
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // Nothing listens there: only the proxy can answer.
    const std::string target = "http://127.0.0.2:1/ip";
    EXPECT_EQ(checkIP(std::vector<std::string>{target}), "192.0.2.44");
    EXPECT_EQ(asked, target);
    ::unsetenv("http_proxy");
    proxy.stop();
    serving.join();
}

TEST(CheckIP, SilentServiceIsCutOffAfterFiveSeconds) {
    Silent silent;
    Echo v4("198.51.100.9");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(checkIP(std::vector<std::string>{silent.url(), v4.url()}), "198.51.100.9");
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound proves the silent service was waited for, with 100 ms of slack; the upper
    // one leaves two seconds for the next service.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(7000));
}

}  // namespace
}  // namespace nuo::app
