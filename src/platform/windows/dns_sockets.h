#pragma once
// Windows' socket headers and lookup details for the DNS code all systems share.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "common/error.h"

namespace nuo::platform {

// Winsock is started for as long as a lookup runs.
class SocketsInUse {
public:
    SocketsInUse() : started_(WSAStartup(MAKEWORD(2, 2), &data_) == 0) {}
    ~SocketsInUse() {
        if (started_) WSACleanup();
    }
    SocketsInUse(const SocketsInUse&) = delete;
    SocketsInUse& operator=(const SocketsInUse&) = delete;

    Error error() const { return started_ ? Error() : Error("dns: winsock unavailable"); }

private:
    WSADATA data_{};
    bool started_;
};

inline std::string lookupErrorText(int code) { return "error " + std::to_string(code); }

}  // namespace nuo::platform
