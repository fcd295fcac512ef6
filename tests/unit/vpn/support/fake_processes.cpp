/*
 * Runs real child processes for the manager and records what was asked of them. startProcess()
 * notes the request, applies the preset errors and hook, passes the chosen modes through the
 * environment and wraps the child in a Recorded for the caller. The fake keeps weak pointers
 * beside the matching requests, which running(), crash() and killStrayProgram() go through. mu_
 * guards the lists and modes.
 */
#include "fake_processes.h"

#include "child_process.h"
#include "vpn/linux/listeners.h"

namespace nuo::vpn::testing {

namespace fs = std::filesystem;

// Logs "terminate <name>" and, for tun2socks, takes its adapter away as the real one would.
class FakeProcesses::Recorded final : public Process {
public:
    Recorded(EventLog& log, FakeAdapter& adapter, std::string name, std::shared_ptr<ChildProcess> child)
        : log_(log), adapter_(adapter), name_(std::move(name)), child_(std::move(child)) {}
    void terminate() override {
        log_.add("terminate " + name_);
        child_->terminate();
    }
    uint32_t processId() const override { return child_->processId(); }
    void wait() override {
        child_->wait();
        // The marker goes after the child has ended, and by pid, so that a newer program's marker
        // stays.
        if (name_ == "tun2socks") adapter_.programEnded(child_->pid());
    }

private:
    EventLog& log_;
    FakeAdapter& adapter_;
    std::string name_;
    // Shared so that endChildren can hold the child for a moment; when the last owner lets go,
    // ~ChildProcess kills the program.
    std::shared_ptr<ChildProcess> child_;
};

void FakeProcesses::setXrayMode(std::string mode) {
    std::lock_guard lock(mu_);
    xrayMode_ = std::move(mode);
}

void FakeProcesses::setTunMode(std::string mode) {
    std::lock_guard lock(mu_);
    tunMode_ = std::move(mode);
}

std::vector<ProcessStart> FakeProcesses::starts() {
    std::lock_guard lock(mu_);
    return starts_;
}

std::vector<std::chrono::steady_clock::time_point> FakeProcesses::startTimes() {
    std::lock_guard lock(mu_);
    return startTimes_;
}

int FakeProcesses::running() {
    std::lock_guard lock(mu_);
    int n = 0;
    // An expired pointer counts as ended, since its child was killed and joined on destruction.
    for (auto& w : children_)
        if (auto p = w.lock(); p && !p->exited()) ++n;
    return n;
}

void FakeProcesses::endChildren(const std::function<bool(const ProcessStart&)>& which) {
    // Strong pointers keep the victims alive after mu_ is released, and a last release, which
    // joins a thread, then happens outside the lock.
    std::vector<std::shared_ptr<ChildProcess>> victims;
    {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < children_.size(); ++i)
            if (which(childStarts_[i]))
                if (auto p = children_[i].lock()) victims.push_back(p);
    }
    for (auto& p : victims) p->terminate();
}

void FakeProcesses::crash(std::string_view fileName) {
    endChildren([&](const ProcessStart& s) { return fs::path(s.path).filename() == fileName; });
}

Error FakeProcesses::killStrayProgram(const fs::path& executable) {
    log_.add("killStrayProgram " + executable.string());
    // Compares the whole path as written, where crash() looks at the file name alone.
    endChildren([&](const ProcessStart& s) { return fs::path(s.path) == executable; });
    return {};
}

Result<PortListener> FakeProcesses::portListener(uint16_t port, const Process& owner) {
    if (portListenerError) return fail(portListenerError);
    return linuxsys::portListener(port, static_cast<pid_t>(owner.processId()));
}

Result<std::unique_ptr<Process>> FakeProcesses::startProcess(const ProcessStart& request) {
    const std::string name = fs::path(request.path).filename().string();
    log_.add("start " + name);
    std::string xrayMode, tunMode;
    {
        std::lock_guard lock(mu_);
        // Recorded before anything can fail: after one failed and one good start, starts_ holds
        // two entries and children_ one.
        starts_.push_back(request);
        startTimes_.push_back(std::chrono::steady_clock::now());
        xrayMode = xrayMode_;
        tunMode = tunMode_;
    }
    if (name == "xray" && startXrayError) return fail(startXrayError);
    // Runs without mu_, so it may call this fake; a mode it sets counts from the next start, as
    // this one's is already copied.
    if (name == "xray" && beforeXray) beforeXray();
    if (name == "tun2socks" && startTunError) return fail(startTunError);
    std::vector<std::pair<std::string, std::string>> extra{{"NUO_STANDIN_IFDIR", adapter_.markerDir().string()},
                                                           {"NUO_STANDIN_XRAY", xrayMode},
                                                           {"NUO_STANDIN_TUN", tunMode}};
    if (!readyFile.empty()) extra.emplace_back("NUO_STANDIN_READY", readyFile);
    // -1 leaves the variable unset, while 0 is passed on as "0".
    if (xrayAnswers >= 0) extra.emplace_back("NUO_STANDIN_ANSWERS", std::to_string(xrayAnswers.load()));
    auto child = ChildProcess::start(request, extra);
    if (!child) return fail(child.error());
    std::shared_ptr<ChildProcess> shared = std::move(*child);
    {
        std::lock_guard lock(mu_);
        // Both lists grow under one lock, because endChildren pairs them by index.
        children_.push_back(shared);
        childStarts_.push_back(request);
    }
    return std::unique_ptr<Process>(std::make_unique<Recorded>(log_, adapter_, name, shared));
}

}  // namespace nuo::vpn::testing
