#include "service_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nuo::daemon::testing {

ServiceProcess::ServiceProcess(std::vector<std::string> command, const std::string& socketPath, gid_t group)
    : socket_(socketPath) {
    command.insert(command.end(), {"--socket", socketPath, "--group", std::to_string(group)});
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    struct stat st{};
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
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> exchange(const std::string& socketPath, const Credentials& who,
                                  const std::vector<std::string>& lines) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(who.groups.size(), who.groups.data()) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
            setresuid(who.uid, who.uid, who.uid) != 0) {
            _exit(3);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::string e = "connect: " + std::string(strerrorname_np(errno)) + "\n";
            (void)!write(out[1], e.data(), e.size());
            _exit(0);
        }
        // Writing and reading at once: a long request must not wait for answers nobody reads.
        std::thread writer([&] {
            for (const auto& l : lines) {
                std::string s = l + "\n";
                for (std::size_t off = 0; off < s.size();) {
                    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    off += static_cast<std::size_t>(n);
                }
            }
            shutdown(fd, SHUT_WR);
        });
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 5000) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            (void)!write(out[1], buf, static_cast<std::size_t>(n));
        }
        shutdown(fd, SHUT_RDWR);
        writer.join();
        _exit(0);
    }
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
    for (gid_t g : who.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
    return {"--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
            groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};
}

}  // namespace nuo::daemon::testing
