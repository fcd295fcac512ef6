#pragma once
// Who is at the other end of an accepted Unix socket, as the kernel saw it at connect time.
#include <sys/types.h>

#include <string>

namespace nuo::daemon {

// Root, or a process that holds `group` as its primary or one of its supplementary groups
// (SO_PEERCRED, SO_PEERGROUPS). Empty text: allowed; else why not.
std::string checkPeer(int fd, gid_t group);

}  // namespace nuo::daemon
