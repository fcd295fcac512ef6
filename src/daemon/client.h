#pragma once
// The tunnel as a program that runs as the user reaches it on Linux: a client of the root tunnel
// service over its Unix socket. It finds the service at start and again on every call after the
// service was missing or went away; while it is missing, Connect fails with a text that names
// it and the status says so. Its listener hears every state the service tells (it watches, so
// its own changes' states come too, before their answer), and what the page must show when
// there is no service to tell it.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vpn/tunnel.h"

namespace nuo::daemon {

class ServiceTunnel final : public vpn::Tunnel {
public:
    explicit ServiceTunnel(std::string socketPath);
    ~ServiceTunnel() override;
    ServiceTunnel(const ServiceTunnel&) = delete;
    ServiceTunnel& operator=(const ServiceTunnel&) = delete;

    Error Connect(std::string_view link, std::string_view serverName) override;
    Error Disconnect() override;
    vpn::VPNStatus Status() override;
    void SetKillSwitch(bool on) override;
    void SetAutoReconnect(bool on) override;
    void setStateListener(StateListener listener) override;
    // Asks the service ("Diagnostics"): its routes, rules, Xray configuration and own log.
    vpn::TunnelDiagnostics diagnostics() override;
    // Asks the service to install the update at `url` ("InstallUpdate") and waits for the outcome.
    Error installUpdate(std::string_view url);

private:
    using Json = nlohmann::ordered_json;
    struct Answer {
        Json result;
        std::string error;        // empty: success
        bool fromService = true;  // false: failed here, the connection gone
    };
    // `answered`: whether the service answered (else it was missing or went away meanwhile).
    Result<Json> call(std::string_view method, Json args, bool* answered = nullptr);
    Error attach();  // under mu_: connects when no connection is open, and watches
    void sendRequest(int64_t id, std::string_view method, Json args);  // under mu_
    void readLoop(int fd);
    void tell(const vpn::VPNStatus& status);
    void noteState(std::string state);

    const std::string path_;

    std::mutex mu_;
    std::condition_variable answered_;
    int fd_ = -1;
    std::thread reader_;
    bool readerDone_ = true;
    int64_t nextId_ = 1;
    std::map<int64_t, std::optional<Answer>> pending_;
    std::string gone_;       // why the last connection ended
    std::string lastState_;  // the tunnel's state as last learnt

    std::mutex listenerMu_;
    StateListener listener_;
};

}  // namespace nuo::daemon
