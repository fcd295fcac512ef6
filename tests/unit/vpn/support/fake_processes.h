#pragma once
// The tunnel programs, run for real (the stand-ins), told through their environment how to behave
// and where to announce the adapter. killStrayProgram ends only programs this fake started; who
// listens on a port is asked of the system for real. Logs "start NAME", "terminate NAME" and
// "killStrayProgram PATH".
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_log.h"
#include "fake_adapter.h"
#include "vpn/processes.h"

namespace nuo::vpn::testing {

class ChildProcess;

class FakeProcesses final : public Processes {
public:
    // The tun2socks stand-in announces its adapter to `adapter`, which loses it when it ends.
    FakeProcesses(EventLog& log, FakeAdapter& adapter) : log_(log), adapter_(adapter) {}

    // Behaviour of the next programs started.
    void setXrayMode(std::string mode);  // NUO_STANDIN_XRAY, "listen" at first
    void setTunMode(std::string mode);   // NUO_STANDIN_TUN, "up" at first
    // NUO_STANDIN_ANSWERS of the next Xray: how many tunnel checks it answers; -1 (at first) all.
    std::atomic<int> xrayAnswers{-1};
    // Set before use.
    std::string readyFile;  // NUO_STANDIN_READY
    Error startXrayError, startTunError;
    Error portListenerError;  // what portListener answers in place of the system's answer
    // Called in the start of Xray before the program runs (e.g. to take its port first).
    std::function<void()> beforeXray;

    std::vector<ProcessStart> starts();
    std::vector<std::chrono::steady_clock::time_point> startTimes();  // when each start was asked for
    int running();  // the programs started here that have not ended
    // Ends the programs of that file name this fake started, as a crash would.
    void crash(std::string_view fileName);

    std::string xrayFileName() const override { return "xray"; }
    std::string tun2socksFileName() const override { return "tun2socks"; }
    std::optional<ProgramUser> tunnelUser() const override { return ProgramUser{.uid = 4242, .gid = 4243}; }
    Result<std::unique_ptr<Process>> startProcess(const ProcessStart& request) override;
    Error killStrayProgram(const std::filesystem::path& executable) override;
    // The system's own answer (the Linux tables).
    Result<PortListener> portListener(uint16_t port, const Process& owner) override;

private:
    class Recorded;
    void endChildren(const std::function<bool(const ProcessStart&)>& which);

    EventLog& log_;
    FakeAdapter& adapter_;
    std::mutex mu_;
    std::string xrayMode_ = "listen", tunMode_ = "up";
    std::vector<ProcessStart> starts_;
    std::vector<std::chrono::steady_clock::time_point> startTimes_;
    // The real children and the starts they came from, side by side.
    std::vector<std::weak_ptr<ChildProcess>> children_;
    std::vector<ProcessStart> childStarts_;
};

}  // namespace nuo::vpn::testing
