#pragma once
// Who is at the other end of an accepted Unix socket, as the kernel saw it at connect time.
#include <sys/types.h>

#include "common/error.h"

namespace nuo::daemon {

// The peer's user id when it is root or a process that holds `group` as its primary or one of
// its supplementary groups (SO_PEERCRED, SO_PEERGROUPS); else why it may not use the service.
Result<uid_t> checkPeer(int fd, gid_t group);

}  // namespace nuo::daemon
