#include "vpn/linux/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace nuo::vpn::linuxsys {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Everything the child needs, prepared before fork: after it only async-signal-safe calls run.
struct ExecPlan {
    std::vector<std::string> argvStore;
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

ExecPlan makePlan(const ProcessStart& request) {
    ExecPlan plan;
    plan.argvStore.push_back(request.path);
    for (const auto& a : request.args) plan.argvStore.push_back(a);
    std::map<std::string, std::string> overrides(request.env.begin(), request.env.end());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string key(entry.substr(0, entry.find('=')));
        if (!overrides.contains(key)) plan.envStore.emplace_back(entry);
    }
    for (const auto& [k, v] : request.env) plan.envStore.push_back(k + "=" + v);
    for (auto& s : plan.argvStore) plan.argv.push_back(s.data());
    plan.argv.push_back(nullptr);
    for (auto& s : plan.envStore) plan.envp.push_back(s.data());
    plan.envp.push_back(nullptr);
    return plan;
}

[[noreturn]] void childFail(int pipeFd, int err) {
    (void)!write(pipeFd, &err, sizeof err);
    _exit(127);
}

Result<pid_t> spawn(const ProcessStart& request, bool searchPath) {
    ExecPlan plan = makePlan(request);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return fail("fork/exec " + request.path + ": " + errnoText(errno));
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        return fail("fork/exec " + request.path + ": " + errnoText(err));
    }
    if (pid == 0) {
        close(pipeFds[0]);
        // Nothing of ours reaches the program: an inherited netlink socket of the kill switch
        // would keep its owner table alive after our own end.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (request.groupId) {
            gid_t gid = *request.groupId;
            if (setgroups(1, &gid) != 0 || setgid(gid) != 0) childFail(pipeFds[1], errno);
        }
        if (!request.workDir.empty() && chdir(request.workDir.c_str()) != 0) childFail(pipeFds[1], errno);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull < 0) childFail(pipeFds[1], errno);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        if (devnull > 2) close(devnull);
        if (searchPath) {
            execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
        } else {
            execve(plan.argv[0], plan.argv.data(), plan.envp.data());
        }
        childFail(pipeFds[1], errno);
    }
    close(pipeFds[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = read(pipeFds[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    close(pipeFds[0]);
    if (n == sizeof childErr) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail("fork/exec " + request.path + ": " + errnoText(childErr));
    }
    return pid;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Base name of /proc/<pid>/exe; empty for kernel threads and processes we may not inspect.
std::string exeBaseName(const std::string& pidDir) {
    char buf[4096];
    ssize_t n = readlink((pidDir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

ChildProcess::~ChildProcess() {
    terminate();
    close(pidfd_);
}

void ChildProcess::terminate() {
    // The pidfd keeps the id from being reused until we reap, so no other process is signalled.
    (void)signalPidfd(pidfd_, SIGKILL);
    wait();
}

void ChildProcess::wait() {
    pollfd p{pidfd_, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    std::call_once(reaped_, [this] {
        int st = 0;
        pid_t r;
        do {
            r = waitpid(pid_, &st, 0);
        } while (r < 0 && errno == EINTR);
        std::lock_guard lock(statusMu_);
        status_ = r == pid_ ? st : -1;
    });
}

std::optional<int> ChildProcess::status() {
    std::lock_guard lock(statusMu_);
    return status_;
}

Result<std::unique_ptr<ChildProcess>> startChild(const ProcessStart& request) {
    auto pid = spawn(request, false);
    if (!pid) return fail(pid.error());
    int fd = openPidfd(*pid);
    if (fd < 0) {
        int err = errno;
        kill(*pid, SIGKILL);
        while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail("pidfd_open: " + errnoText(err));
    }
    return std::make_unique<ChildProcess>(*pid, fd);
}

Error runCommand(std::string_view name, const std::vector<std::string>& args) {
    std::string label(name);
    for (size_t i = 0; i < args.size() && i < 4; ++i) label += " " + args[i];
    ProcessStart req;
    req.path = std::string(name);
    req.args = args;
    auto pid = spawn(req, true);
    if (!pid) return wrap(label + ": ", pid.error());
    int st = 0;
    while (waitpid(*pid, &st, 0) < 0) {
        if (errno != EINTR) return Error(label + ": wait: " + errnoText(errno));
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
    if (WIFEXITED(st)) return Error(label + ": exit status " + std::to_string(WEXITSTATUS(st)));
    return Error(label + ": signal: " + strsignal(WTERMSIG(st)));
}

Error killProcessByName(std::string_view name) {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return Error("read process list: " + errnoText(errno));
    const std::string wanted = lower(name);
    const pid_t self = getpid();
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        std::string pidDir = std::string("/proc/") + entry->d_name;
        if (lower(exeBaseName(pidDir)) != wanted) continue;
        int fd = openPidfd(static_cast<pid_t>(pid));
        if (fd < 0) continue;
        // Checked again through the pidfd's process: the id may have been reused meanwhile.
        if (lower(exeBaseName(pidDir)) == wanted) (void)signalPidfd(fd, SIGKILL);
        close(fd);
    }
    closedir(dir);
    return {};
}

}  // namespace nuo::vpn::linuxsys
