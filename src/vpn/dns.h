#pragma once
// The system's resolvers as the tunnel changes them.
namespace nuo::vpn {

class Dns {
public:
    virtual ~Dns() = default;
    // Flushes the resolver cache (DnsFlushResolverCache; systemd-resolved on Linux). Best effort.
    virtual void flushDNSCache() = 0;
    // Puts back whatever the adapter's configuration changed outside the adapter (Linux:
    // resolv.conf); the adapter's own settings go with the adapter. Best effort; the default
    // has nothing to put back.
    virtual void restoreDNS() {}
};

}  // namespace nuo::vpn
