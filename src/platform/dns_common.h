#pragma once
// What the DNS clients of every system share; the system's own file does the asking of a server.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dns.h"

struct sockaddr;
struct addrinfo;

namespace nuo::platform {

// The text form of an IPv4 or IPv6 socket address of `family`; "" when it has no text form.
std::string addressText(int family, const sockaddr* addr);

struct AddrInfoFree {
    void operator()(addrinfo* list) const;
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;
// A numeric IPv4 or IPv6 address (a zone, "fe80::1%eth0", is kept) and port for sockets of
// `socktype`, never a looked-up name; null when the text is no such address. On Windows the
// caller has started Winsock.
AddrInfoList numericAddress(const std::string& address, std::uint16_t port, int socktype);

// An answer without a record fails.
Result<std::vector<std::string>> requireRecords(Result<std::vector<std::string>> records);

}  // namespace nuo::platform
