#pragma once
// The tunnel as the application object reaches it: connect with a link and a name, disconnect,
// status, the kill-switch choice and the state changes it did not ask for. The in-process
// Manager (Windows, root, tests) or, on Linux, a client of the root tunnel service.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vpn/diagnostics.h"
#include "vpn/manager.h"
#include "vpn/types.h"

namespace nuo::vpn {

class Tunnel {
public:
    // A change of the tunnel's state made by someone else (another program asked the service, a
    // tunnel program ended, the service went away), with the status after it.
    using StateListener = std::function<void(const VPNStatus&)>;

    virtual ~Tunnel() = default;
    virtual Error Connect(std::string_view link, std::string_view serverName) = 0;
    virtual Error Disconnect() = 0;
    virtual VPNStatus Status() = 0;
    virtual void SetKillSwitch(bool on) = 0;
    // Whether a drop is followed by automatic reconnect attempts.
    virtual void SetAutoReconnect(bool on) = 0;
    // Null: no listener. Once this returns, the previous listener is not running and is never
    // called again. The listener must not call back into the tunnel.
    virtual void setStateListener(StateListener listener) = 0;

    // ---- diagnostics ----
    // What the tunnel's side holds for a diagnostics bundle.
    virtual TunnelDiagnostics diagnostics() = 0;
};

// The Manager in this process; it tells the changes it makes on its own (a drop, the steps of an
// automatic reconnect).
class ManagerTunnel final : public Tunnel {
public:
    explicit ManagerTunnel(std::unique_ptr<Manager> manager) : manager_(std::move(manager)) {}
    Error Connect(std::string_view link, std::string_view serverName) override {
        return manager_->Connect(link, serverName);
    }
    Error Disconnect() override { return manager_->Disconnect(); }
    VPNStatus Status() override { return manager_->Status(); }
    void SetKillSwitch(bool on) override { manager_->SetKillSwitch(on); }
    void SetAutoReconnect(bool on) override { manager_->SetAutoReconnect(on); }
    void setStateListener(StateListener listener) override { manager_->setStateListener(std::move(listener)); }
    TunnelDiagnostics diagnostics() override { return manager_->diagnostics(); }
    Manager& manager() { return *manager_; }

private:
    std::unique_ptr<Manager> manager_;
};

}  // namespace nuo::vpn
