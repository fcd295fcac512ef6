/*
 * Decides whether the process behind a connected socket may use the service: root or a matching
 * primary group passes at once, otherwise its supplementary groups are fetched and searched.
 */
#include "daemon/peer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace nuo::daemon {

Result<uid_t> checkPeer(int fd, gid_t group) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return fail("permission denied: the peer's credentials cannot be read");
    }
    if (cred.uid == 0 || cred.gid == group) return cred.uid;
    std::vector<gid_t> groups(64);
    for (;;) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) break;
        if (errno != ERANGE || groups.size() >= 65536) return fail("permission denied: the peer's groups cannot be read");
        // On ERANGE the kernel has put the needed size in bytes into len. Doubling as a floor ends
        // the loop: 64 entries reach the 65536 limit within ten rounds.
        groups.resize(std::max<std::size_t>(groups.size() * 2, len / sizeof(gid_t)));
    }
    groups.resize(len / sizeof(gid_t));
    if (std::find(groups.begin(), groups.end(), group) != groups.end()) return cred.uid;
    return fail("permission denied: only root and members of the group nuo-vpn may use the tunnel service");
}

}  // namespace nuo::daemon
