/*
 * Forks a child that holds a TCP port and counts the connections it accepts, with two pipes
 * between parent and child. `start` builds the address, forks and blocks until the child writes
 * one byte, which it does once its listen has succeeded; end of file instead means the child quit
 * early. `finish` closes the parent's end of the stop pipe, which wakes the child's poll, and
 * takes the count from the exit status.
 */
#include "squatter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nuo::vpn::testing {
namespace {

// Above the 0 to 100 that a count may take, so a failed child is never read as a number of
// connections.
constexpr int kFailedExit = 200;

// The child's end. Not _exit: under ThreadSanitizer that reports the threads the child inherited
// from the test (finished, not yet joined) as leaked and turns the status into 66.
[[noreturn]] void quit(int status) {
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

// In the forked child of a threaded program: async-signal-safe calls only.
[[noreturn]] void runChild(int ready, int stop, const sockaddr_storage& addr, socklen_t len, bool v6) {
    // Only the two pipe ends stay open (as 3 and 4): a copy of another pipe's write end would keep
    // its reader from ever seeing the end.
    const int r = fcntl(ready, F_DUPFD, 500), s = fcntl(stop, F_DUPFD, 500);
    // The copies from 500 up come first so that dup2 onto 3 cannot overwrite the other end, should
    // that one be 3 itself. The copies and the originals from 5 up are then closed together.
    if (r < 0 || s < 0 || dup2(r, 3) != 3 || dup2(s, 4) != 4 || close_range(5, ~0U, 0) != 0) quit(kFailedExit);
    if (geteuid() == 0) {
        const gid_t g = Squatter::kUser;
        // The groups go before the user: once root is given up, they can no longer be changed.
        if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 ||
            setresuid(Squatter::kUser, Squatter::kUser, Squatter::kUser) != 0)
            quit(kFailedExit);
    }
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int zero = 0;
    if (fd < 0 || (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0)
        quit(kFailedExit);
    if (write(3, "1", 1) != 1) quit(kFailedExit);
    int count = 0;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {4, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            quit(kFailedExit);
        }
        if (p[0].revents & POLLIN) {
            const int c = accept(fd, nullptr, nullptr);
            if (c >= 0) {
                ++count;
                close(c);
            }
        }
        // The closed stop pipe shows as POLLHUP, not POLLIN, hence the test for any event. An exit
        // status has only 8 bits, so 250 connections are reported as 100.
        if (p[1].revents != 0) quit(count < 100 ? count : 100);
    }
}

}  // namespace

Result<std::unique_ptr<Squatter>> Squatter::start(uint16_t port, On on) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    const bool v6 = on == On::anyIPv6;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    int ready[2], stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(stop, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t pid = fork();
    if (pid == 0) runChild(ready[1], stop[0], addr, len, v6);
    // Without this the read below would never see the end of the pipe when the child quits before
    // it writes.
    close(ready[1]);
    close(stop[0]);
    char byte = 0;
    ssize_t n;
    do n = pid > 0 ? read(ready[0], &byte, 1) : -1;
    while (n < 0 && errno == EINTR);
    close(ready[0]);
    // Made even when the fork or the child failed, so that `finish` closes the stop pipe and reaps
    // the child on that path too.
    auto squatter = std::unique_ptr<Squatter>(new Squatter(pid, stop[1]));
    if (pid < 0 || n != 1) {
        (void)squatter->finish();
        return fail("the squatter could not listen on port " + std::to_string(port));
    }
    return squatter;
}

int Squatter::finish() {
    // The open pipe end also marks a child not yet reaped: a second call, such as the
    // destructor's, returns the stored count.
    if (stop_ >= 0) {
        close(stop_);
        stop_ = -1;
        int st = 0;
        while (pid_ > 0 && waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        count_ = pid_ > 0 && WIFEXITED(st) && WEXITSTATUS(st) != kFailedExit ? WEXITSTATUS(st) : -1;
    }
    return count_;
}

Squatter::~Squatter() { (void)finish(); }

}  // namespace nuo::vpn::testing
