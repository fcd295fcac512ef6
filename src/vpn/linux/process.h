#pragma once
// Child processes (started, watched and ended through a pidfd) and stray copies of our programs.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vpn/platform.h"

namespace nuo::vpn::linuxsys {

class ChildProcess final : public Process {
public:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() override;

    void terminate() override;
    void wait() override;
    uint32_t processId() const override { return static_cast<uint32_t>(pid_); }
    pid_t pid() const { return pid_; }
    // The raw wait status once ended and reaped.
    std::optional<int> status();

private:
    pid_t pid_;
    int pidfd_;
    std::once_flag reaped_;
    std::mutex statusMu_;
    std::optional<int> status_;
};

// What a started program gets besides its command line.
struct ChildIo {
    std::vector<int> handOver;          // descriptors of ours it gets as 3, 4, ... (at most 8)
    std::optional<std::string> input;   // its standard input, whole; /dev/null without
};

// The descriptors of this process that would pass to a started program (no close-on-exec).
std::vector<int> inheritableDescriptors();
// Runs `open` and marks close-on-exec whatever inheritable descriptor it left behind: for
// libraries that open theirs without the flag and do not hand them out (libnftables).
void closeOnExecWhatItOpens(const std::function<void()>& open);

// Output goes to /dev/null; the program gets the standard streams and nothing else of ours, an
// empty signal mask and every signal's default action, can never gain privileges
// (PR_SET_NO_NEW_PRIVS), and is killed when this process ends. The error reads
// "fork/exec <path>: <reason>". With `request.user` it runs as that user, without capabilities.
Result<std::unique_ptr<ChildProcess>> startChild(const ProcessStart& request, const ChildIo& io = {});

// Runs a program found through PATH, output discarded, and waits for it.
// Errors: "<name> <up to four args>: <reason>" with reason "exit status N" or the start failure.
Error runCommand(std::string_view name, const std::vector<std::string>& args);

// Sends SIGKILL to every process of real user `user` whose executable (/proc/<pid>/exe) is
// `executable` with its links resolved, never to this process. Error only when /proc cannot be
// listed.
Error killStrayProgram(const std::filesystem::path& executable, uid_t user);

}  // namespace nuo::vpn::linuxsys
