/*
 * Spawns a program and follows it to its end with one thread per child. start() builds the
 * environment and argument lists, and the object made from the new pid starts reap() on its own
 * thread. That thread blocks until the program ends, then collects it and sets exited_ under mu_,
 * the flag that terminate(), wait() and exited() read under the same mutex.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace nuo::vpn::testing {

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(
    const ProcessStart& request, const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    // Keyed by name so that a later source replaces an earlier one: with A=1 in our environment
    // and A=2 in request.env, the child gets a single A=2, and extraEnv overrides both.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : request.env) env[k] = v;
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken once envText is complete; a push_back after that could move the strings
    // and leave them dangling.
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argText{request.path};
    argText.insert(argText.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& s : argText) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!request.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.workDir.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, request.path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc is read here, not errno.
    if (rc != 0) return fail("fork/exec " + request.path + ": " + std::strerror(rc));
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

// reaper_ is declared last in the class, so the mutex, condition variable and flag exist before
// its thread uses them.
ChildProcess::ChildProcess(pid_t pid) : pid_(pid), reaper_([this] { reap(); }) {}

ChildProcess::~ChildProcess() {
    // Without the kill, the join would last as long as the program runs.
    terminate();
    reaper_.join();
}

void ChildProcess::reap() {
    siginfo_t info{};
    // Wait without reaping first, so terminate() never signals an id that was handed on.
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        // Held over both waitpid and the flag: once waitpid returns, the pid may be reused, and
        // terminate() must not see exited_ still false then.
        std::lock_guard lock(mu_);
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
    }
    cv_.notify_all();
}

void ChildProcess::terminate() {
    std::lock_guard lock(mu_);
    if (!exited_) ::kill(pid_, SIGKILL);
}

void ChildProcess::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
}

bool ChildProcess::exited() {
    std::lock_guard lock(mu_);
    return exited_;
}

}  // namespace nuo::vpn::testing
