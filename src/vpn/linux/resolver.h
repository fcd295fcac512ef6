#pragma once
// The DNS servers of the tunnel: through systemd-resolved when it serves this system's lookups,
// otherwise by rewriting resolv.conf, whose original content is kept in a backup until restored.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nuo::vpn::linuxsys {

struct ResolverPaths {
    std::string resolvConf = "/etc/resolv.conf";
    // Kept outside /run so that a crash followed by a reboot can still be undone.
    std::string backup = "/var/lib/nuo-vpn/resolv.conf.backup";
    std::string resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
};

// True when resolv.conf sends lookups to systemd-resolved's stub listener.
bool pointsToResolvedStub(std::string_view resolvConfContent);

class ResolverConfig {
public:
    explicit ResolverConfig(ResolverPaths paths) : paths_(std::move(paths)) {}

    // First server, then the others in order. Errors: "set primary DNS: <cause>".
    Error setDNSServers(std::string_view adapter, const std::vector<std::string>& servers);
    // Puts resolv.conf back from the backup (or removes it when there was none), if a backup
    // exists, and drops the backup.
    void restore();
    // systemd-resolved's cache; nothing without it.
    void flush();

private:
    bool resolvedInUse() const;
    // Beside the backup: resolv.conf did not exist before, and is to be removed again.
    std::string absentMarker() const;
    ResolverPaths paths_;
};

}  // namespace nuo::vpn::linuxsys
