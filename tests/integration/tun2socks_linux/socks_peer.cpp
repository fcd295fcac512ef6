// The far side for the TCP-semantics test, one program in two roles (blocking, a thread each):
//   socks PORT   a plain SOCKS5 server (no authentication, CONNECT only) that answers "connection
//                refused" (5) when its own connect fails, passes a half-close on as a half-close
//                and a reset as a reset;
//   peer PORT    by the first byte a client sends: 'h' read to the end, then answer "got N" and
//                close; 'r' close at once with a reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../../../tools/standins/io.h"

namespace {

int listenOn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) std::exit(2);
    return fd;
}

void resetClose(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// One direction; returns false when it ended with an error (a reset).
bool pump(int from, int to) {
    char buf[16384];
    while (true) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n == 0) {
            shutdown(to, SHUT_WR);
            return true;
        }
        if (n < 0 || send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return false;
    }
}

void socksSession(int c) {
    unsigned char req[13];
    if (!standin::readAll(c, req, 3) || !standin::readAll(c, req + 3, 10) || req[4] != 1 || req[6] != 1) return resetClose(c);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, req + 7, 4);
    std::memcpy(&to.sin_port, req + 11, 2);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unsigned char reply[12] = {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        reply[3] = 5;
        (void)!write(c, reply, sizeof reply);
        close(s);
        close(c);
        return;
    }
    (void)!write(c, reply, sizeof reply);
    std::thread up([c, s] {
        if (!pump(c, s)) {
            // The application reset: so does the far end, once the other direction stops.
            linger l{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            shutdown(s, SHUT_RD);
        }
    });
    const bool downOk = pump(s, c);
    if (!downOk) shutdown(c, SHUT_RD);
    up.join();
    if (!downOk) {
        resetClose(c);
    } else {
        close(c);
    }
    close(s);
}

void peerSession(int c) {
    unsigned char first = 0;
    if (!standin::readAll(c, &first, 1)) return (void)close(c);
    if (first == 'r') return resetClose(c);
    size_t total = 1;
    char buf[4096];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    std::string answer = "got " + std::to_string(total);
    (void)!write(c, answer.data(), answer.size());
    close(c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    const std::string role = argv[1];
    int l = listenOn(std::atoi(argv[2]));
    std::puts("ready");
    std::fflush(stdout);
    while (true) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread(role == "socks" ? socksSession : peerSession, c).detach();
    }
}
