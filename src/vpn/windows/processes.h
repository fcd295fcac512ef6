#pragma once
// Processes through the system-call table: started hidden, ended by handle or by name, who owns a
// listening port, and the administrator test. Every handle has an owner that closes it.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "vpn/platform.h"
#include "vpn/windows/syscalls.h"

namespace nuo::vpn::win {

class OwnedHandle {
public:
    OwnedHandle() = default;
    OwnedHandle(std::shared_ptr<const SystemCalls> sys, RawHandle h) : sys_(std::move(sys)), h_(h) {}
    OwnedHandle(OwnedHandle&& o) noexcept : sys_(std::move(o.sys_)), h_(std::exchange(o.h_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& o) noexcept;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    RawHandle get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset();

private:
    std::shared_ptr<const SystemCalls> sys_;
    RawHandle h_ = nullptr;
};

// A started program, owned by its process handle: the id cannot be reused while we hold it.
class WinProcess final : public Process {
public:
    WinProcess(std::shared_ptr<const SystemCalls> sys, RawHandle process)
        : sys_(sys), handle_(std::move(sys), process) {}
    ~WinProcess() override;
    void terminate() override;  // TerminateProcess(h, 1)
    void wait() override;
    uint32_t processId() const override;  // GetProcessId
    std::optional<uint32_t> exitCode();

private:
    std::shared_ptr<const SystemCalls> sys_;
    OwnedHandle handle_;
};

// One argument quoted by the rules CommandLineToArgvW reads back.
std::u16string quoteArgument(std::u16string_view arg);
std::u16string commandLine(const std::vector<std::string>& argv);
// Our environment block with `overrides` added or replaced (names compared ignoring case),
// sorted by name ignoring case, as CreateProcessW wants it.
std::u16string mergeEnvironment(std::u16string_view ours,
                                const std::vector<std::pair<std::string, std::string>>& overrides);

// Starts request.path hidden (CREATE_NO_WINDOW, SW_HIDE), output discarded.
// Errors: "fork/exec <path>: <system text>".
Result<std::unique_ptr<WinProcess>> startHidden(const std::shared_ptr<const SystemCalls>& sys,
                                                const ProcessStart& request);
// Runs a program of the system directory hidden and waits for it.
// Errors: "<name> <up to four args>: <exit status N | start failure>".
Error runSystemProgram(const std::shared_ptr<const SystemCalls>& sys, std::string_view exeName,
                       const std::vector<std::string>& args);

// Terminates (exit code 1) every process whose executable file name equals that of `executable`
// (after its last "\\" or "/") ignoring case, never our own. Error only when no snapshot can be
// taken: "CreateToolhelp32Snapshot: <text>".
Error killProcessesNamedAs(const std::shared_ptr<const SystemCalls>& sys, std::string_view executable);

// Who listens on `port` of 127.0.0.1 or any address, IPv4 or IPv6, with `owner` one of our
// programs: each listener's owning process against the owner's id. Errors:
// "GetExtendedTcpTable: <text>", "GetExtendedTcpTable: no owning process named for port <port>"
// (no other owner named, one not named), "GetProcessId: <text>".
Result<PortListener> portListener(const SystemCalls& sys, uint16_t port, const Process& owner);

// True when the raw device \\.\PHYSICALDRIVE0 opens for reading.
bool isAdmin(const std::shared_ptr<const SystemCalls>& sys);

}  // namespace nuo::vpn::win
