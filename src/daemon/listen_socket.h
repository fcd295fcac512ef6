#pragma once
// The service's listening socket: the one systemd hands over (socket activation), else one of
// its own, made so that only root and the group can connect (mode 0770).
#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace nuo::daemon {

class ListenSocket {
public:
    // Takes the socket systemd passed to this process, if any; else binds `path`, replacing a
    // stale socket left there, in a directory made if missing.
    static Result<ListenSocket> open(const std::string& path, gid_t group);
    ~ListenSocket();
    ListenSocket(ListenSocket&& o) noexcept;
    ListenSocket& operator=(ListenSocket&&) = delete;

    int fd() const { return fd_; }
    bool activated() const { return path_.empty(); }

private:
    ListenSocket(int fd, std::string ownPath) : fd_(fd), path_(std::move(ownPath)) {}
    int fd_ = -1;
    std::string path_;  // our own socket file, removed when we go; empty when systemd's
};

}  // namespace nuo::daemon
