#include "vpn/linux/service_manager.h"

#include "vpn/linux/block_record.h"
#include "vpn/linux/linux_platform.h"
#include "vpn/types.h"

namespace nuo::vpn {
namespace {

// The block of the record, if there is one, held again; told to the log.
void restoreHeldBlock(Manager& manager, const std::filesystem::path& record,
                      const std::function<void(std::string_view)>& log) {
    auto held = linuxsys::readBlockRecord(record);
    if (!held) return;
    auto note = [&](const std::string& text) {
        if (log) log(text);
    };
    if (held->damaged)
        note("the kill-switch record " + record.string() +
             " is damaged; the block is restored without a server");
    note("restoring the block held when the service ended" +
         (held->server.empty() ? std::string() : " (server " + held->server + ")"));
    manager.RestoreHeldBlock(held->server, std::string(kHeldBlockMessage));
}

}  // namespace

std::unique_ptr<Manager> newServiceManager(ServiceManagerOptions options) {
    LinuxPlatformOptions po;
    po.resolver.backup = (options.stateDir / "resolv.conf.backup").string();
    po.heldBlockRecord = options.stateDir / linuxsys::kHeldBlockRecordName;
    po.log = options.log;
    po.tunnelUser = options.tunnelUser;
    const auto record = po.heldBlockRecord;
    auto platform = std::make_shared<LinuxPlatform>(std::move(po));
    ManagerOptions mo;
    mo.baseDir = std::move(options.programDir);
    mo.tempDir = std::move(options.tempDir);
    auto manager = std::make_unique<Manager>(platform, mo);
    restoreHeldBlock(*manager, record, options.log);
    // A service that has just started has no tunnel: the programs, adapter routes and resolvers
    // of one that an earlier run left when it ended are stale, and go, the block already in force.
    platform->cleanupStaleStateKeepingKillSwitch(manager->toolDir(), kTunGateway);
    platform->restoreDNS();
    return manager;
}

}  // namespace nuo::vpn
