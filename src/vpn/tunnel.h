#pragma once
// The tunnel as the application object reaches it: connect with a link and a name, disconnect,
// status, the kill-switch choice and every state it passes through. The in-process Manager
// (Windows, root, tests) or, on Linux, a client of the root tunnel service.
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
    // Each state the tunnel passes through, in order, with the status as it was then: the steps
    // and outcome of this program's own Connect and Disconnect (told before they return), those
    // another program asked the service for, a drop and each reconnect step, a kill-switch choice
    // that lifts a block, the service going away. The same status may come twice in a row (the
    // phases of a connect show alike); traffic figures alone are no change.
    using StateListener = std::function<void(const VPNStatus&)>;

    virtual ~Tunnel() = default;
    virtual Error Connect(std::string_view link, std::string_view serverName) = 0;
    virtual Error Disconnect() = 0;
    virtual VPNStatus Status() = 0;
    virtual void SetKillSwitch(bool on) = 0;
    // Whether a drop is followed by automatic reconnect attempts.
    virtual void SetAutoReconnect(bool on) = 0;
    // Null: no listener. Once this returns, the previous listener is not running and is never
    // called again. The listener must not call the tunnel's calls that change its state.
    virtual void setStateListener(StateListener listener) = 0;

    // ---- diagnostics ----
    // What the tunnel's side holds for a diagnostics bundle.
    virtual TunnelDiagnostics diagnostics() = 0;
};

// The Manager in this process; it tells every transition of its state.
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
