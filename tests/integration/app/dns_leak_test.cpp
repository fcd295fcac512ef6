// CheckDNSLeak for real: a network namespace made by the test holds 8.8.8.8, 1.1.1.1 and a
// system resolver address on an interface of its own (a veth pair: this kernel has no dummy
// driver), with the test's own DNS responders on them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/random.h"

namespace {

// Returns the raw status from std::system, which is 0 when the command ran and succeeded. Its
// output is thrown away.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Strips trailing newlines so the output can be compared with a plain literal. If the command
// cannot be started the result is empty, which matches no expected answer.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// One UDP DNS responder on addr:53 inside the namespace: answers TXT with `txt`, A with
// 192.0.2.80, anything else with no records; or, when silent, reads and never answers.
class Responder {
public:
    Responder(const std::string& netns, const std::string& addr, std::string txt, bool silent)
        : txt_(std::move(txt)), silent_(silent) {
        // A local shared with the thread by reference: it must not be touched there after it
        // leaves 0, because the constructor may then return. The thread sets it once and goes on
        // with members alone.
        std::atomic<int> ready{0};
        thread_ = std::thread([&, netns, addr] {
            int nsfd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {  // this thread only
                ready = -1;
                return;
            }
            ::close(nsfd);
            // The socket belongs to the namespace the thread is in when it is created, so it has
            // to be opened after setns and on this thread.
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ready = -1;
                return;
            }
            // Set only after bind, so a query sent once the constructor has returned finds the
            // port open.
            ready = 1;
            serve();
        });
        while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ok_ = ready == 1;
    }
    ~Responder() {
        stop_ = true;
        // The thread uses fd_ until it ends, so join comes before close. The 50 ms poll limit in
        // serve() bounds the wait.
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // Shorter than a DNS header means no query. A silent responder still holds the port,
            // so the client meets silence and not a quick "port unreachable".
            if (n < 12 || silent_) continue;
            // Walks the name label by label from the end of the 12-byte header. For
            // host.nuo-test.example i goes 12, 17, 26, 34 and stops on the zero byte; type and
            // class take the next four, so the question ends at 39, which is i + 5.
            std::size_t i = 12;
            while (i < static_cast<std::size_t>(n) && q[i] != 0) i += q[i] + 1u;
            if (i + 5 > static_cast<std::size_t>(n)) continue;
            int qtype = (q[i + 1] << 8) | q[i + 2];
            // Copies the header and question only, keeping the query's ID. Anything after the
            // question is left out, which is why the three record counts are zeroed below.
            std::string r(reinterpret_cast<char*>(q), i + 5);
            r[2] = static_cast<char>(0x81);
            r[3] = static_cast<char>(0x80);
            r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
            std::string rdata;
            // TXT data carries its own length in one byte, so txt_ can be at most 255 bytes.
            if (qtype == 16) rdata = std::string(1, static_cast<char>(txt_.size())) + txt_;
            // The explicit length is needed: the second byte is zero and would end the string
            // early.
            if (qtype == 1) rdata = std::string("\xC0\x00\x02\x50", 4);
            if (!rdata.empty()) {
                r[7] = 1;
                // A compressed name: a pointer to offset 12, where the question's name starts.
                r += std::string("\xC0\x0C", 2);
                r += static_cast<char>(0);
                r += static_cast<char>(qtype);
                r += std::string("\x00\x01\x00\x00\x00\x3C", 6);
                // The length goes out high byte first. The padded text used below has 14
                // characters, plus its length byte 15, sent as 00 0F.
                r += static_cast<char>(rdata.size() >> 8);
                r += static_cast<char>(rdata.size() & 0xFF);
                r += rdata;
            }
            ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    }

    std::string txt_;
    bool silent_;
    bool ok_ = false;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DnsLeak : public ::testing::Test {
protected:
    // The random part keeps runs at the same time from sharing a namespace or a resolver file.
    std::string ns = "nuo-app-dns-" + nuo::newUUIDv4().substr(0, 8);
    std::filesystem::path resolv = std::filesystem::temp_directory_path() / (ns + ".resolv.conf");

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_EQ(sh("ip netns add " + ns), 0);
        for (std::string c : {"ip link set lo up", "ip link add d0 type veth peer name d1", "ip addr add 8.8.8.8/32 dev d0",
                              "ip addr add 1.1.1.1/32 dev d0", "ip addr add 10.53.0.1/32 dev d0", "ip link set d0 up", "ip link set d1 up"}) {
            // Drops the leading "ip " so that -n and the namespace can go in front of the rest.
            ASSERT_EQ(sh("ip -n " + ns + " " + c.substr(3)), 0) << c;
        }
        // One try of one second keeps a lookup with no responder well inside the 3 s limit of the
        // test.
        std::ofstream(resolv) << "nameserver 10.53.0.1\noptions timeout:1 attempts:1\n";
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is nothing to remove.
        if (::geteuid() != 0) return;
        sh("ip netns del " + ns);
        std::error_code ec;
        std::filesystem::remove(resolv, ec);
    }
    std::string probe() {
        return run(std::string(NUO_DNS_PROBE) + " " + ns + " " + resolv.string() + " o-o.echo.nuo-test.example host.nuo-test.example");
    }
};

TEST_F(DnsLeak, AllOutcomes) {
    struct Case {
        const char* name;
        bool google, cloudflare, system, googleSilent;
        const char* want;
    } cases[] = {
        {"first resolver answers", true, true, true, false, R"({"ok":true,"resolverIP":"172.16.0.53","message":"DNS protected"})"},
        {"8.8.8.8 blocked", false, true, true, false, R"({"ok":true,"resolverIP":"1.1.1.1","message":"DNS protected"})"},
        {"both public resolvers blocked", false, false, true, false, R"({"ok":true,"resolverIP":"","message":"DNS working"})"},
        {"no resolution at all", false, false, false, false, R"({"ok":false,"resolverIP":"","message":"DNS check failed"})"},
        {"8.8.8.8 silent: cut off at 5 s", false, true, false, true, R"({"ok":true,"resolverIP":"1.1.1.1","message":"DNS protected"})"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so the sockets are closed and the addresses free before the
        // next one starts.
        std::optional<Responder> g, cf, sys;
        if (c.google || c.googleSilent) g.emplace(ns, "8.8.8.8", " 172.16.0.53 \n", c.googleSilent);
        if (c.cloudflare) cf.emplace(ns, "1.1.1.1", "x", false);
        if (c.system) sys.emplace(ns, "10.53.0.1", "x", false);
        for (auto* r : {&g, &cf, &sys}) {
            if (*r) {
                ASSERT_TRUE((*r)->ok()) << c.name;
            }
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(), c.want) << c.name;
        auto took = std::chrono::steady_clock::now() - start;
        // An address without a responder refuses at once, so those cases end quickly. The silent
        // one must run to the 5 s cut-off: at least 4.9 s shows it was waited for, and 6.5 s
        // leaves room for the fallback.
        EXPECT_LT(took, std::chrono::milliseconds(c.googleSilent ? 6500 : 3000)) << c.name;
        if (c.googleSilent) {
            EXPECT_GE(took, std::chrono::milliseconds(4900)) << c.name;
        }
    }
}

}  // namespace
