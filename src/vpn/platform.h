#pragma once
// The operating-system side of the tunnel manager, one interface per concern: the programs, the
// adapter, the routes and their watch, the resolvers and the firewall. One implementation per OS
// (src/vpn/linux, src/vpn/windows); tests hand the Manager a fake. Every method may be called
// from any thread, also concurrently with others; none of them may call back into the Manager.
// Best-effort operations return nothing and drop their own failures.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vpn/adapter.h"
#include "vpn/dns.h"
#include "vpn/firewall.h"
#include "vpn/processes.h"
#include "vpn/routes.h"

namespace nuo::vpn {

class Platform : public Processes, public Adapter, public Routes, public RouteWatcher, public Dns {
public:
    ~Platform() override = default;

    // Administrator rights (Linux: effective root or CAP_NET_ADMIN). Any failure answers false.
    virtual bool isAdmin() = 0;

    // The firewall our rules live in. Its own lock guards its engine handle; the Manager never
    // holds its lock there.
    virtual Firewall& firewall() = 0;
    // The firewall's rules of ours as the system holds them (our nftables table / the filters of
    // our WFP sublayer), for diagnostics. Read only; the default answers that the system offers
    // no such view.
    virtual Result<std::string> describeKillSwitch();

    // What an earlier run may have left, ignoring every failure, in this order: killStrayProgram
    // for the Xray program of `toolDir`, then its tun2socks; if tunGateway parses as an IP address,
    // nativeDeleteRoute of 0.0.0.0/1 and 128.0.0.0/1 through it with interface index 0. The
    // firewall and the resolvers stay as they are: a block held after a drop stays in force
    // while the next connect starts, and the tunnel's resolvers with it. A backend that has more
    // stale state overrides, calls the base, and adds its step.
    virtual void cleanupStaleStateKeepingKillSwitch(const std::filesystem::path& toolDir,
                                                    std::string_view tunGateway);
    // The same, then the resolvers restored and the firewall's reset.
    void cleanupStaleState(const std::filesystem::path& toolDir, std::string_view tunGateway);
};

}  // namespace nuo::vpn
