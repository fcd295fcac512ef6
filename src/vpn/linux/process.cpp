#include "vpn/linux/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "common/linux/unique_fd.h"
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

// In the child: every descriptor from `first` on but the error pipe `keep` (close-on-exec itself)
// goes, whatever its flags. A descriptor a library opened without close-on-exec would otherwise
// live on in the program; an nftables socket, say, keeps the owned table alive after we end.
void closeInheritedDescriptors(int keep, int first) {
    const unsigned k = static_cast<unsigned>(keep);
    const unsigned f = static_cast<unsigned>(first);
    if ((k <= f || close_range(f, k - 1, 0) == 0) && close_range(std::max(f, k + 1), ~0U, 0) == 0) return;
    // Kernels before 5.9: every possible descriptor in turn (async-signal-safe calls only).
    rlimit lim{};
    const long last = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(lim.rlim_cur)
                          : 65536;
    for (long fd = first; fd < last; ++fd) {
        if (fd != keep) close(static_cast<int>(fd));
    }
}

[[noreturn]] void childFail(int pipeFd, int err) {
    (void)!write(pipeFd, &err, sizeof err);
    _exit(127);
}

// In the child: the program starts as a fresh one would, whatever this process blocks or
// ignores (a service blocks SIGTERM for its own signal handling; a program inheriting that would
// never end on SIGTERM).
void resetSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
}

// A pipe that already holds `input` (the program's standard input), its write end closed.
Result<UniqueFd> inputPipe(std::string_view input) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + errnoText(errno));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    if (input.size() > 65536 && fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(input.size())) < 0)
        return fail(std::string("pipe size: ") + errnoText(errno));
    for (size_t done = 0; done < input.size();) {
        const ssize_t n = write(writeEnd.get(), input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(std::string("pipe: ") + errnoText(errno));
        done += static_cast<size_t>(n);
    }
    return readEnd;
}

Result<pid_t> spawn(const ProcessStart& request, bool searchPath, bool endWithUs, const ChildIo& io = {}) {
    ExecPlan plan = makePlan(request);
    const pid_t parent = getpid();
    UniqueFd input;
    if (io.input) {
        auto made = inputPipe(*io.input);
        if (!made) return fail(wrap("fork/exec " + request.path + ": ", made.error()));
        input.reset(made->release());
    }
    constexpr size_t kMaxHandedOver = 8;
    if (io.handOver.size() > kMaxHandedOver) return fail("fork/exec " + request.path + ": too many descriptors to hand over");
    const int handed = static_cast<int>(io.handOver.size());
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
        int errPipe = pipeFds[1];
        close(pipeFds[0]);
        resetSignals();
        // The program can never gain privileges through a set-id file or file capabilities.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFail(errPipe, errno);
        if (request.user) {
            // Leaving uid 0 for another clears every capability.
            const gid_t gid = request.user->gid;
            const uid_t uid = request.user->uid;
            if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
                childFail(errPipe, errno);
        }
        if (endWithUs) {
            // After the change of user, which clears the request.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFail(errPipe, errno);
            if (getppid() != parent) _exit(127);  // we ended before the request was in place
        }
        if (!request.workDir.empty() && chdir(request.workDir.c_str()) != 0) childFail(errPipe, errno);
        // The descriptors handed over become 3, 4, ...: first everything moves above that range.
        const int firstFree = 3 + handed;
        if (errPipe < firstFree && (errPipe = fcntl(errPipe, F_DUPFD_CLOEXEC, firstFree)) < 0) _exit(127);
        int moved[kMaxHandedOver];
        for (int i = 0; i < handed; ++i) {
            if ((moved[i] = fcntl(io.handOver[static_cast<size_t>(i)], F_DUPFD_CLOEXEC, firstFree)) < 0)
                childFail(errPipe, errno);
        }
        int devnull = open("/dev/null", O_RDWR);
        if (devnull < 0) childFail(errPipe, errno);
        dup2(input.get() >= 0 ? input.get() : devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        for (int i = 0; i < handed; ++i) {
            if (dup2(moved[i], 3 + i) != 3 + i) childFail(errPipe, errno);
        }
        closeInheritedDescriptors(errPipe, firstFree);
        if (searchPath) {
            execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
        } else {
            execve(plan.argv[0], plan.argv.data(), plan.envp.data());
        }
        childFail(errPipe, errno);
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

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process: programs
// that are to end with us are forked on one thread that lives as long as the process. Never
// destroyed: it must outlive every other thread that may start a program.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner;
        return *spawner;
    }
    Result<pid_t> spawn(const ProcessStart& request, const ChildIo& io) {
        std::packaged_task<Result<pid_t>()> task([&request, &io] { return linuxsys::spawn(request, false, true, io); });
        auto result = task.get_future();
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        return result.get();
    }

private:
    Spawner() { std::thread([this] { run(); }).detach(); }
    [[noreturn]] void run() {
        for (;;) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return !queue_.empty(); });
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<Result<pid_t>()>> queue_;
};

// Whether process `pid` is a copy of ours left running: it runs `executable` (resolved) as the
// programs' user. The file alone is not enough: a package may link our tool to an installed
// program that others run too.
bool isStrayCopy(pid_t pid, const std::string& executable, uid_t user) {
    return realUserOf(pid) == user && executableOf(pid) == executable;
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

Result<std::unique_ptr<ChildProcess>> startChild(const ProcessStart& request, const ChildIo& io) {
    auto pid = Spawner::instance().spawn(request, io);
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
    auto pid = spawn(req, true, false);
    if (!pid) return wrap(label + ": ", pid.error());
    int st = 0;
    while (waitpid(*pid, &st, 0) < 0) {
        if (errno != EINTR) return Error(label + ": wait: " + errnoText(errno));
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
    if (WIFEXITED(st)) return Error(label + ": exit status " + std::to_string(WEXITSTATUS(st)));
    return Error(label + ": signal: " + strsignal(WTERMSIG(st)));
}

Error killStrayProgram(const std::filesystem::path& executable, uid_t user) {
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
        if (end == entry->d_name || *end != '\0' || id <= 0 || pid == self || !isStrayCopy(pid, wanted, user)) continue;
        int fd = openPidfd(pid);
        if (fd < 0) continue;
        // Checked again through the pidfd's process: the id may have been reused meanwhile.
        if (isStrayCopy(pid, wanted, user)) (void)signalPidfd(fd, SIGKILL);
        close(fd);
    }
    closedir(dir);
    return {};
}

}  // namespace nuo::vpn::linuxsys
