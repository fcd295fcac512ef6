#pragma once
// Linux's socket headers and lookup details for the DNS code all systems share.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "common/error.h"

namespace nuo::platform {

// Sockets need no start on Linux.
struct SocketsInUse {
    Error error() const { return {}; }
};

inline std::string lookupErrorText(int code) { return gai_strerror(code); }

}  // namespace nuo::platform
