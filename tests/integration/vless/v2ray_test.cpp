// The written Xray document against a real VLESS peer: Debian's v2ray reads the same format for
// security none/tls and the tcp/ws transports. Everything stays on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>

#include "config/vless.h"
#include "support.h"

namespace nuo::testing {
namespace {

using namespace std::chrono_literals;
// The links and serverConfig share this id, because a VLESS server accepts a client by the id it
// lists.
constexpr const char* kUser = "5f2b0c4e-1d3a-4b6c-9e8f-0a1b2c3d4e5f";

std::string v2rayPath() {
    // The search runs once per process; later calls reuse the result, including the failure that
    // value_or turns into "".
    static const auto path = findOnPath("v2ray");
    return path.value_or("");
}

class V2ray : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use
        // v2rayPath() without checking it again.
        if (v2rayPath().empty()) FAIL() << "v2ray is not on PATH (Debian package v2ray)";
    }
    // googletest builds a new fixture object for each test, so no test sees another's files.
    TempDir dir;
};

// Turns each link into a document and lets v2ray judge it with -test, which loads the
// configuration and exits without serving. The links mix in percent-encoded values:
// %2Fws%3Fed%3D1%26x%3Dy decodes to /ws?ed=1&x=y, whose ? and & would be read as query syntax if
// left bare, and %3Cx%3E%26 to <x>&.
TEST_F(V2ray, AcceptsTheWrittenDocument) {
    struct Case {
        std::string query;
        bool accepted;
    };
    const std::string head = std::string("vless://") + kUser + "@127.0.0.1:8443";
    const Case cases[] = {
        {"?security=none&type=tcp", true},
        {"?security=none&type=tcp&headerType=http&flow=xtls-rprx-direct&dns=127.0.0.1,127.0.0.2#a%20b", true},
        {"?security=none&type=ws", true},
        {"?security=none&type=ws&path=%2Fws%3Fed%3D1%26x%3Dy&host=cdn.example&dns=127.0.0.1%3B127.0.0.2", true},
        {"?security=tls&type=tcp", true},
        {"?security=tls&type=tcp&sni=example.com&fp=firefox&flow=xtls-rprx-direct#My%20Server", true},
        {"?security=tls&type=ws&sni=example.com&path=%2Fws&host=example.com&dns=127.0.0.53", true},
        {"?security=tls&type=ws&flow=xtls-rprx-origin#%3Cx%3E%26", true},
        // A control: the check really reads the document.
        {"?security=none&type=tcp&encryption=aes-128-gcm", false},
    };
    for (const auto& c : cases) {
        const std::string link = head + c.query;
        auto cfg = config::ParseVlessLink(link);
        ASSERT_TRUE(cfg.has_value()) << link;
        const auto file = dir.path() / "xray-config.json";
        // The SOCKS port is just a number in the document here; nothing listens on it during a
        // -test run.
        writeFile(file, cfg->ToXrayJSON(10808).value());
        const RunResult r = run({v2rayPath(), "-test", "-c", file.string(), "-format=json"}, dir.path());
        // Compares two booleans, so any non-zero exit counts as rejection. v2ray's own output is
        // attached to explain a mismatch.
        EXPECT_EQ(r.exitCode == 0, c.accepted) << link << "\n" << r.out << r.err;
    }
}

// A tiny HTTP/1.0 server on 127.0.0.1 that answers every request with the same body.
class HttpServer {
public:
    // sin_port stays 0, so the kernel picks the port. If a socket call fails, port_ stays -1 and
    // no thread starts, which the test detects through port().
    explicit HttpServer(std::string body) : body_(std::move(body)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket listens and all members are initialised, because serve()
        // uses them from the other thread.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        // The order matters: the thread has to be gone before the listener closes, or it could
        // poll a descriptor number that has been reused for something else.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms timeout brings an idle loop back to stop_, so the destructor's join isn't
            // held up waiting for a client.
            if (::poll(&p, 1, 50) <= 0) continue;
            Socket conn(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.fd() < 0) continue;
            std::string request;
            char buf[1024];
            // A request can arrive in several pieces, so reading goes on until the blank line that
            // ends the headers or until the peer closes.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // Just this request line gets an answer; for anything else conn goes out of scope and
            // the connection closes without a byte.
            if (!request.starts_with("GET /page HTTP/1.0\r\n")) continue;
            conn.sendAll("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_);
        }
    }
    std::string body_;
    int listener_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// SOCKS5 without authentication, CONNECT to 127.0.0.1:port; the socket then carries the stream.
Socket socksConnect(int socksPort, int port) {
    Socket s = connectLoopback(socksPort);
    // The greeting offers one method, 0 for no authentication, and the server must choose it by
    // answering 05 00. The strings carry explicit lengths because they contain zero bytes, where a
    // plain literal would end.
    if (s.fd() < 0 || !s.sendAll(std::string("\x05\x01\x00", 3)) || s.recvExactly(2) != std::string("\x05\x00", 2)) {
        return Socket();
    }
    // Version 5, CONNECT, a reserved byte, address type IPv4 and then 127.0.0.1. The port follows
    // with its high byte first: 8080 is 0x1F90 and goes out as 1F 90.
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    if (!s.sendAll(req)) return Socket();
    // A reply with an IPv4 address has 4 + 4 + 2 = 10 bytes, the second being the status, 0 for
    // success. Reading exactly that many leaves the socket at the first byte of the relayed
    // stream.
    const std::string reply = s.recvExactly(10);
    if (reply.size() != 10 || reply[1] != 0) return Socket();
    return s;
}

std::string randomBody(std::size_t n) {
    // Random bytes make lost, repeated or reordered parts of the page show up in the comparison;
    // they include zeros, so the body must travel with its length.
    std::mt19937 gen(std::random_device{}());
    std::string body(n, '\0');
    for (auto& c : body) c = static_cast<char>(gen());
    return body;
}

std::string serverConfig(int port, const std::string& network) {
    std::string stream = R"({"network":"tcp"})";
    // The path must equal the one in the client's link, or the WebSocket handshake fails.
    if (network == "ws") stream = R"({"network":"ws","wsSettings":{"path":"/ws"}})";
    // port and kUser are pasted in unescaped, which works because digits and a UUID need no JSON
    // escaping. The freedom outbound connects straight to the target the client asked for.
    return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
           R"("}],"decryption":"none"},"streamSettings":)" + stream +
           R"(}],"outbounds":[{"protocol":"freedom"}]})";
}

// Client document written by nuo-vpn-tool for the link, v2ray as client and as VLESS server, a
// page fetched through the SOCKS5 inbound.
TEST_F(V2ray, CarriesAPageThroughTheTunnel) {
    const std::string body = randomBody(256 * 1024);
    HttpServer http(body);
    ASSERT_GT(http.port(), 0);

    struct Case {
        std::string transport, query;
    };
    const Case cases[] = {
        {"tcp", "?security=none&type=tcp&dns=127.0.0.1"},
        {"ws", "?security=none&type=ws&path=/ws&dns=127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        const int serverPort = freeLoopbackPort();
        const int socksPort = freeLoopbackPort();
        const std::string link =
            std::string("vless://") + kUser + "@127.0.0.1:" + std::to_string(serverPort) + c.query + "#loopback";

        const RunResult written = run({NUO_VPN_TOOL, "xray-config", link, std::to_string(socksPort)}, dir.path());
        ASSERT_EQ(written.exitCode, 0) << written.err;
        // The tool must print exactly what the library produces for the same link and port; that
        // output then becomes the client's configuration.
        ASSERT_EQ(written.out, config::ParseVlessLink(link)->ToXrayJSON(socksPort).value());

        const auto serverFile = dir.path() / ("server-" + c.transport + ".json");
        const auto clientFile = dir.path() / ("client-" + c.transport + ".json");
        writeFile(serverFile, serverConfig(serverPort, c.transport));
        writeFile(clientFile, written.out);

        // Both children live for one pass of the loop, so the next transport starts with new
        // processes. tunnel is declared after them and is therefore closed before they are killed.
        Child server({v2rayPath(), "-c", serverFile.string(), "-format=json"}, dir.path() / "server.out",
                     dir.path() / "server.err");
        Child client({v2rayPath(), "-c", clientFile.string(), "-format=json"}, dir.path() / "client.out",
                     dir.path() / "client.err");
        ASSERT_TRUE(server.started() && client.started());
        // The server is awaited first, and && skips the second wait if it fails, so the two waits
        // take up to about 20 s together.
        const bool up = waitForPort(serverPort, 10s) && waitForPort(socksPort, 10s);
        ASSERT_TRUE(up) << readFile(dir.path() / "server.out") << readFile(dir.path() / "client.out");

        // From here bytes go to the client's SOCKS inbound, over VLESS to the server, and from its
        // outbound to the HttpServer.
        Socket tunnel = socksConnect(socksPort, http.port());
        ASSERT_GE(tunnel.fd(), 0) << readFile(dir.path() / "client.out");
        ASSERT_TRUE(tunnel.sendAll("GET /page HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
        // Must match what HttpServer::serve sends byte for byte, since its length decides how much
        // is read and where the body begins.
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        // Read only what the page holds: v2ray closes the relayed connection a second or two late.
        const std::string response = tunnel.recvExactly(head.size() + body.size());
        EXPECT_EQ(response.substr(0, head.size()), head);
        // EXPECT_EQ would print 256 KiB of binary data on a mismatch; this form reports just the
        // size.
        EXPECT_TRUE(response.substr(head.size()) == body) << "got " << response.size() << " bytes";
    }
}

// Pins down the tool's exit codes: 1 for a link the parser rejects, 2 for wrong usage such as a
// bad SOCKS port or a missing argument. Standard output must stay empty in these cases, so a
// caller can't take an error for a result.
TEST_F(V2ray, ToolReportsParserErrors) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {{"parse-link", "VLESS://id@h:1"}, 1, "not a vless link\n"},
        {{"parse-link", "vless://id@h:1/"}, 1, "invalid port: 1/\n"},
        {{"xray-config", "vless://h:1", "10808"}, 1, "missing @ in vless link\n"},
        {{"xray-config", "vless://id@h:1", "port"}, 2, "invalid SOCKS port: port\n"},
        {{"parse-link"}, 2, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{NUO_VPN_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run(argv, dir.path());
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
        EXPECT_EQ(r.out, "");
        // An empty err means the message isn't compared, as for the call without a link.
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // One link covers several normalisations: the brackets around the IPv6 address go, 0443
    // becomes the number 443, "a,b" splits into two DNS servers and the fragment becomes the
    // remarks.
    const RunResult ok = run({NUO_VPN_TOOL, "parse-link", "vless://u@[::1]:0443?dns=a,b#x"}, dir.path());
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    const auto j = nlohmann::json::parse(ok.out);
    EXPECT_EQ(j["address"], "::1");
    EXPECT_EQ(j["port"], 443);
    EXPECT_EQ(j["dnsServers"], nlohmann::json::array({"a", "b"}));
    EXPECT_EQ(j["remarks"], "x");
}

}  // namespace
}  // namespace nuo::testing
