#pragma once
// What /proc shows of another process: its executable and its sockets. The kernel shows both only
// to a reader with CAP_SYS_PTRACE (and the right to open the process's directory), or to one whose
// file-system ids are the process's own and whose capabilities include all of the process's. The
// tunnel service's sandbox grants no CAP_SYS_PTRACE, so a read that is refused is made again with
// the ids of the process read: that shows the programs the service started.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"

namespace nuo::vpn::linuxsys {

// The target of /proc/<pid>/exe without the " (deleted)" of a replaced file; empty when it cannot
// be read (kernel threads, ended processes, processes of more rights than ours).
std::string executableOf(pid_t pid);

// The real user id of process `pid`; none when it has ended.
std::optional<uid_t> realUserOf(pid_t pid);

// The inodes of the sockets process `pid` holds (its "socket:[N]" descriptors); none once it has
// ended.
// Error: "read /proc/<pid>/fd: <reason>".
Result<std::set<uint64_t>> socketInodes(pid_t pid);

}  // namespace nuo::vpn::linuxsys
