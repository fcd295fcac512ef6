#pragma once
// The tunnel manager as the tunnel service builds it: over this system's platform, with a
// kill-switch table that outlives the service and the record of its block in the service's state
// directory. A block that an earlier run held when it ended (a crash, a kill, an upgrade) is put
// back before anything else, to be held until the user disconnects, connects or turns the kill
// switch off; right after it, what else that run left (its tunnel programs, their adapter's
// routes, the resolvers it set) is cleared.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vpn/linux/root_manager.h"
#include "vpn/manager.h"

namespace nuo::vpn {

// What the user is shown while a block found at the start is held.
inline constexpr std::string_view kHeldBlockMessage =
    "The tunnel service stopped unexpectedly; traffic stays blocked until you disconnect";

struct ServiceManagerOptions {
    std::string programDir;                          // the tunnel programs are below it
    std::filesystem::path stateDir;                  // root's alone: the block's record, the resolver backup
    std::filesystem::path tempDir = kRootTempDir;    // the Xray configuration
    std::function<void(std::string_view)> log;       // the service's log; null: none
    ProgramUser tunnelUser;                          // Xray and tun2socks run as this user
};

std::unique_ptr<Manager> newServiceManager(ServiceManagerOptions options);

}  // namespace nuo::vpn
