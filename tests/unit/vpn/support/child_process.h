#pragma once
// A real child process behind the manager's Process interface (POSIX; tests only).
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "vpn/platform.h"

namespace nuo::vpn::testing {

class ChildProcess final : public Process {
public:
    // Starts request.path with request.args in request.workDir, our environment plus
    // request.env plus `extraEnv`, output to /dev/null.
    static Result<std::unique_ptr<ChildProcess>> start(
        const ProcessStart& request, const std::vector<std::pair<std::string, std::string>>& extraEnv = {});
    ~ChildProcess() override;

    void terminate() override;
    void wait() override;
    bool exited();
    uint32_t processId() const override { return static_cast<uint32_t>(pid_); }
    pid_t pid() const { return pid_; }

private:
    explicit ChildProcess(pid_t pid);
    void reap();

    const pid_t pid_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool exited_ = false;
    std::thread reaper_;
};

}  // namespace nuo::vpn::testing
