#pragma once
// A tunnel platform without system changes: the xray stand-in listens on the SOCKS port of the
// configuration it is given and answers the tunnel check there (so the manager's waits succeed
// for real), tun2socks makes the adapter appear. Linux only (POSIX sockets).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../../tools/standins/tunnel_check_answer.h"
#include "vpn/platform.h"

namespace nuo::app::testing {

class FakeProcess : public vpn::Process {
public:
    // The running program; a test may end it as if it had crashed.
    struct Life {
        std::mutex mu;
        std::condition_variable cv;
        int fd = -1;
        bool ended = false;
        std::thread server;  // answers on `fd` while it listens
        void end() {
            std::lock_guard lock(mu);
            if (fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);  // wakes the server's accept
                if (server.joinable()) server.join();
                ::close(fd);
            }
            fd = -1;
            ended = true;
            cv.notify_all();
        }
        ~Life() { end(); }
    };
    explicit FakeProcess(int fd = -1) {
        life_->fd = fd;
        if (fd >= 0) {
            life_->server = std::thread([fd] {
                for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c))
                    standin::answerTunnelCheck(c, true);
            });
        }
    }
    ~FakeProcess() override { terminate(); }
    void terminate() override { life_->end(); }
    uint32_t processId() const override { return static_cast<uint32_t>(::getpid()); }  // runs in ours
    void wait() override {
        std::unique_lock lock(life_->mu);
        life_->cv.wait(lock, [this] { return life_->ended; });
    }
    std::shared_ptr<Life> life() const { return life_; }

private:
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

class FakeVpnPlatform : public vpn::Platform {
public:
    std::atomic<bool> failXray{false};
    std::string xrayRefusal = "fake program refused to start";  // set before the connect that fails
    std::atomic<bool> tunUp{false};
    std::atomic<int> disconnects{0};
    std::atomic<bool> adapterNeverAppears{false};  // a connect then waits for the adapter
    std::atomic<int> tunStarts{0};
    // The kill switch's filters; enabling takes a moment, as the real engine does.
    std::atomic<bool> killSwitchOn{false};

    // Ends the last Xray started, as a crash would.
    void crashXray() {
        std::shared_ptr<FakeProcess::Life> life;
        {
            std::lock_guard lock(xrayMu_);
            life = lastXray_;
        }
        if (life) life->end();
    }

    std::string xrayFileName() const override { return "xray"; }
    std::string tun2socksFileName() const override { return "tun2socks"; }
    std::optional<vpn::ProgramUser> tunnelUser() const override { return std::nullopt; }
    bool isAdmin() override { return true; }
    void cleanupStaleStateKeepingKillSwitch(const std::filesystem::path&, std::string_view) override {}
    Error killStrayProgram(const std::filesystem::path&) override { return {}; }
    // The only listener of the port is the fake Xray's, made by startProcess.
    Result<vpn::PortListener> portListener(uint16_t, const vpn::Process&) override {
        return vpn::PortListener::owner;
    }
    Error nativeDeleteRoute(std::string_view, uint8_t, std::string_view, uint32_t) override { return {}; }
    Result<vpn::GatewayInfo> getGatewayInfoNative() override { return vpn::GatewayInfo{"192.0.2.1", 1}; }
    bool isInterfaceUp(uint32_t) override { return true; }
    bool interfaceExists(std::string_view) override { return tunUp.load(); }
    Result<uint32_t> getInterfaceIndex(std::string_view) override { return 5u; }
    Result<uint32_t> configureTUNBatch(std::string_view, std::string_view, std::string_view, std::string_view,
                                       const std::vector<std::string>&) override {
        return 5u;
    }
    Error setupRoutesBatch(std::string_view, std::string_view, uint32_t, uint32_t, std::string_view) override { return {}; }
    void removeRoutesBatch(std::string_view, std::string_view, uint32_t, uint32_t, std::string_view) override {
        ++disconnects;
        tunUp = false;
    }
    Result<vpn::AdapterStats> getAdapterStats(std::string_view) override { return vpn::AdapterStats{}; }
    void flushDNSCache() override {}
    vpn::Firewall& firewall() override { return firewall_; }

    Result<std::unique_ptr<vpn::Process>> startProcess(const vpn::ProcessStart& req) override {
        if (req.path.ends_with("tun2socks")) {
            ++tunStarts;
            if (!adapterNeverAppears) tunUp = true;
            return std::unique_ptr<vpn::Process>(std::make_unique<FakeProcess>());
        }
        if (failXray) return fail(xrayRefusal);
        // "-c <config>": listen where the configuration says.
        std::ifstream in(req.args.at(1));
        auto cfg = nlohmann::json::parse(in, nullptr, false);
        int port = cfg.is_discarded() ? 0 : cfg["inbounds"][0]["port"].get<int>();
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return fail("fake xray cannot listen");
        }
        auto xray = std::make_unique<FakeProcess>(fd);
        {
            std::lock_guard lock(xrayMu_);
            lastXray_ = xray->life();
        }
        return std::unique_ptr<vpn::Process>(std::move(xray));
    }

private:
    // Says whether the policy in force blocks, as the kill switch's set does.
    class BlockFlag final : public vpn::Firewall {
    public:
        explicit BlockFlag(std::atomic<bool>& on) : on_(on) {}
        Error apply(const vpn::NetworkPolicy& policy) override {
            if (policy.blocksAllIPv4()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            on_ = policy.blocksAllIPv4();
            return {};
        }
        void reset() override { on_ = false; }

    private:
        std::atomic<bool>& on_;
    };

    std::mutex xrayMu_;
    std::shared_ptr<FakeProcess::Life> lastXray_;
    BlockFlag firewall_{killSwitchOn};
};

}  // namespace nuo::app::testing
