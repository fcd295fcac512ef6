#include "vpn/linux/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "vpn/linux/proc_view.h"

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

// In the child: everything but the standard streams and the error pipe (close-on-exec itself)
// goes, whatever its flags. A descriptor a library opened without close-on-exec would otherwise
// live on in the program; an nftables socket, say, keeps the owned table alive after we end.
void closeInheritedDescriptors(int keep) {
    const unsigned k = static_cast<unsigned>(keep);
    if ((k <= 3 || close_range(3, k - 1, 0) == 0) && close_range(k < 3 ? 3 : k + 1, ~0U, 0) == 0) return;
    // Kernels before 5.9: every possible descriptor in turn (async-signal-safe calls only).
    rlimit lim{};
    const long last = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(lim.rlim_cur)
                          : 65536;
    for (long fd = 3; fd < last; ++fd) {
        if (fd != keep) close(static_cast<int>(fd));
    }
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
        closeInheritedDescriptors(pipeFds[1]);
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

// Whether process `pid` is a copy of ours left running: it runs `executable` (resolved).
// The place for a second condition: that it runs as the tunnel programs' own user.
bool isStrayCopy(pid_t pid, const std::string& executable) { return executableOf(pid) == executable; }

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

std::vector<int> inheritableDescriptors() {
    std::vector<int> out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
        const int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    return out;
}

void closeOnExecWhatItOpens(const std::function<void()>& open) {
    const std::vector<int> before = inheritableDescriptors();
    open();
    for (int fd : inheritableDescriptors()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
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

Error killStrayProgram(const std::filesystem::path& executable) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(executable, ec);
    if (ec) resolved = std::filesystem::absolute(executable, ec).lexically_normal();
    const std::string wanted = resolved.string();
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return Error("read process list: " + errnoText(errno));
    const pid_t self = getpid();
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        const auto pid = static_cast<pid_t>(id);
        if (end == entry->d_name || *end != '\0' || id <= 0 || pid == self || !isStrayCopy(pid, wanted)) continue;
        int fd = openPidfd(pid);
        if (fd < 0) continue;
        // Checked again through the pidfd's process: the id may have been reused meanwhile.
        if (isStrayCopy(pid, wanted)) (void)signalPidfd(fd, SIGKILL);
        close(fd);
    }
    closedir(dir);
    return {};
}

}  // namespace nuo::vpn::linuxsys
