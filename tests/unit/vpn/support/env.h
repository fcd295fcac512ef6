#pragma once
// One manager with a fake platform, real stand-in programs and a private directory tree:
//   <root>/bin/xray/{xray,tun2socks}  links to the stand-ins
//   <root>/tmp                        the temporary directory (configuration file)
//   <root>/if                         the adapters the fake platform sees
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fake_clock.h"
#include "fake_platform.h"
#include "vpn/manager.h"

namespace nuo::vpn::testing {

inline constexpr const char* kLink =
    "vless://0b2f6a2c-5c3e-4b8e-9d7a-1f2e3d4c5b6a@203.0.113.10:443?security=none&type=tcp#Test";

// How long a connect waits for a stand-in program's port and adapter.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kStandInWait{2000};
#else
inline constexpr std::chrono::milliseconds kStandInWait{400};
#endif

class Env {
public:
    Env();
    ~Env();
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    Manager& manager();  // made on first use from `opts`

    std::filesystem::path root;
    std::shared_ptr<FakePlatform> fake;
    ManualClock clock;
    ManagerOptions opts;

private:
    std::unique_ptr<Manager> mgr_;
};

// Polls `pred` every 5 ms for up to `timeout` of real time.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace nuo::vpn::testing
