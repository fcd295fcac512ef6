/*
 * The constructor starts Winsock and listens, and the destructor undoes both in reverse. Nothing
 * accepts: the system completes connections from the backlog by itself.
 */
#pragma once
// A TCP listener on 127.0.0.1 at a free port, for the probes' tests.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

class LoopbackListener {
public:
    LoopbackListener() {
        WSAStartup(MAKEWORD(2, 2), &wsa_);
        s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free one; getsockname then reads it back.
        bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(s_, 4);
        int len = sizeof a;
        getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() {
        close();
        WSACleanup();
    }
    void close() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        // Makes a second close harmless, as the destructor closes again.
        s_ = INVALID_SOCKET;
    }
    std::uint16_t port() const { return port_; }

private:
    WSADATA wsa_{};
    SOCKET s_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};
