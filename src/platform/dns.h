#pragma once
// A DNS client inside the process that asks one given server over UDP, and the system's own
// resolver. c-ares on Linux; the Windows build asks through dnsapi with the server pinned.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nuo::platform {

struct DnsLimits {
    std::chrono::milliseconds connect{3000};  // setting up each socket
    std::chrono::milliseconds total{5000};    // the whole lookup
};

class DnsResolver {
public:
    virtual ~DnsResolver() = default;
    // Every TXT record of `name`, each one's strings joined. An error when the lookup fails, is
    // cut off by its limit, or finds no record.
    virtual Result<std::vector<std::string>> lookupTXT(std::string_view name) = 0;
    // The IPv4 and IPv6 addresses of `host` as text. An error when none is found.
    virtual Result<std::vector<std::string>> lookupHost(std::string_view host) = 0;
};

// Sends every query over UDP to server:port (an IPv4 or IPv6 address) and to nothing else: no
// hosts file, no search list, no other server.
std::unique_ptr<DnsResolver> newUdpDnsResolver(std::string server, std::uint16_t port = 53, DnsLimits limits = {});

// The operating system's resolver (hosts file, configured servers), without a limit of its own.
std::unique_ptr<DnsResolver> newSystemDnsResolver();

}  // namespace nuo::platform
