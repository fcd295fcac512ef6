#pragma once
// Readable views of what the tunnel changes on Linux, for a diagnostics bundle.
#include <string>

#include "common/error.h"

namespace nuo::vpn::linuxsys {

// The main table's IPv4 routes, one a line: "<dst>/<len> [via <gw>] dev <name> metric <n>".
Result<std::string> describeRoutes();
// The kill switch's nftables table as `nft list table` prints it, or a line that says it is absent.
Result<std::string> describeKillSwitch();

}  // namespace nuo::vpn::linuxsys
