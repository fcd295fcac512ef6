#pragma once
// The network checks the page runs once a connection is up: the public address as the echo
// services see it, and whether name resolution works through the public resolvers.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/json_convert.h"
#include "platform/dns.h"
#include "platform/http.h"

namespace nuo::app {

struct DNSLeakResult {
    bool OK = false;
    std::string ResolverIP;
    std::string Message;
};
Json toJson(const DNSLeakResult& r);

// White space (space, tab, line ends, vertical tab, form feed) cut from both ends.
std::string_view trimSpace(std::string_view s);

// Asks each service in order (GET, 5 s each); the first trimmed body that is an IP address wins.
// The empty text when none gives one.
std::string checkIP(platform::HttpClient& http, std::span<const std::string> services);
// The same with a fresh client of 5 s whole-request timeout.
std::string checkIP(std::span<const std::string> services);

struct DnsCheck {
    // A client that asks only the given server over UDP port 53 with the 3 s / 5 s limits.
    std::function<std::unique_ptr<platform::DnsResolver>(const std::string& server)> udpResolver;
    std::function<std::unique_ptr<platform::DnsResolver>()> systemResolver;
    std::string echoName;  // TXT at 8.8.8.8 holds the asking resolver's address
    std::string testHost;  // always resolves

    // The real resolvers with the given names.
    static DnsCheck real(std::string echoName, std::string testHost);
};

// 8.8.8.8 (TXT of the echo name), then 1.1.1.1 (addresses of the test host), then the system's
// resolver; each step only when the one before failed. Never fails.
DNSLeakResult checkDNSLeak(const DnsCheck& check);

}  // namespace nuo::app
