#pragma once
// What the DNS clients of every system share; the system's own file does the asking of a server.
#include <string>
#include <vector>

#include "platform/dns.h"

struct sockaddr;

namespace nuo::platform {

// The text form of an IPv4 or IPv6 socket address of `family`; "" when it has no text form.
std::string addressText(int family, const sockaddr* addr);

// An answer without a record fails.
Result<std::vector<std::string>> requireRecords(Result<std::vector<std::string>> records);

}  // namespace nuo::platform
