#pragma once
// The TCP listeners of this system and whose they are.
#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vpn/processes.h"

namespace nuo::vpn::linuxsys {

// The socket inodes of the listeners on `port` in one table's text (the format of
// /proc/net/tcp; `v6`: of tcp6) that take connections to 127.0.0.1.
std::vector<uint64_t> loopbackListeners(std::string_view table, bool v6, uint16_t port);

// Who listens on `port` where a connection to 127.0.0.1 arrives, the listeners of both tables
// matched against the sockets process `owner` holds. The tables are those of the network
// namespace `owner` runs in (/proc/<owner>/net: where it listens, and where the programs started
// beside it connect to it); once it has ended, and holds nothing, those of the calling thread.
// Errors: "read <table>: <reason>" and those of socketInodes.
Result<PortListener> portListener(uint16_t port, pid_t owner);

}  // namespace nuo::vpn::linuxsys
