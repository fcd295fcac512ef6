/*
 * Runs the tunnel service as a child of a test and plays raw clients against its Unix socket. A
 * ServiceProcess adds the socket, group and tunnel user options to the command, forks, and waits
 * for the socket file; end collects the child. exchange forks a client that takes on the given
 * credentials and copies what it hears into a pipe, which the parent splits into lines. asUser
 * expresses such credentials as setpriv options.
 */
#include "service_process.h"

#include "../vpn_linux/tunnel_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nuo::daemon::testing {

ServiceProcess::ServiceProcess(std::vector<std::string> command, const std::string& socketPath, gid_t group)
    : socket_(socketPath) {
    command.insert(command.end(),
                   {"--socket", socketPath, "--group", std::to_string(group), "--tunnel-user", test::kTunnelUserSpec});
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    struct stat st{};
    // At most 250 waits of 20 ms, about 5 s. Running out raises no error here, so a test has to
    // notice a failed start itself, for example through running().
    for (int i = 0; i < 250 && lstat(socketPath.c_str(), &st) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // It listens right after the bind.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) end(SIGKILL);
}

bool ServiceProcess::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

int ServiceProcess::end(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int st = 0;
    waitpid(pid_, &st, 0);
    // A second end now returns -1 and the destructor sends nothing, as the pid may by then belong
    // to another process.
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> exchange(const std::string& socketPath, const Credentials& who,
                                  const std::vector<std::string>& lines) {
    // Everything the child needs is made before the fork: in a threaded test program the child
    // may only make async-signal-safe calls (another thread may hold the allocator's lock).
    std::string request;
    for (const auto& l : lines) request += l + "\n";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // Groups and gid come first, because the child loses the right to set them with its uid.
        if (setgroups(who.groups.size(), who.groups.data()) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
            setresuid(who.uid, who.uid, who.uid) != 0) {
            _exit(3);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const char* name = strerrorname_np(errno);
            (void)!write(out[1], "connect: ", 9);
            (void)!write(out[1], name, strlen(name));
            (void)!write(out[1], "\n", 1);
            _exit(0);
        }
        // Writing and reading at once: a long request must not wait for answers nobody reads.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        // The loop shuts down writing only after a send, so an empty request needs it here.
        if (request.empty()) shutdown(fd, SHUT_WR);
        std::size_t sent = 0;
        char buf[4096];
        for (;;) {
            // POLLOUT is asked for only while bytes remain; otherwise a writable socket would make
            // poll return at once, over and over.
            pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 5000) <= 0) break;
            if ((p.revents & POLLOUT) && sent < request.size()) {
                ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                // After a hard error the rest is given up, but the loop goes on reading, since an
                // answer may already be waiting.
                if (n < 0 && errno != EAGAIN) sent = request.size();
                if (sent == request.size()) shutdown(fd, SHUT_WR);
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EAGAIN)) break;
                if (n > 0) (void)!write(out[1], buf, static_cast<std::size_t>(n));
            }
        }
        _exit(0);
    }
    // With this copy of the write end open, the read below would never see the end.
    close(out[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    std::vector<std::string> result;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) result.push_back(l);
    return result;
}

std::vector<std::string> asUser(const Credentials& who) {
    std::string groups;
    // For kMember the result is --reuid=65534 --regid=65534 --groups=28590 and --, to which the
    // caller appends the program.
    for (gid_t g : who.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
    return {"--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
            groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};
}

}  // namespace nuo::daemon::testing
