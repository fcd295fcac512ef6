#pragma once
// The tunnel programs as the system runs them: start, end stray copies, whose port is whose, and
// where they are.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace nuo::vpn {

// A started external program. Destroying the handle of a program that still runs terminates it
// and waits for it (no zombie, no stray process).
class Process {
public:
    virtual ~Process() = default;
    // Ends the program as TerminateProcess(h, 1) does (SIGKILL on Linux). No effect once it has
    // ended; never signals a different process that reused the id.
    virtual void terminate() = 0;
    // Blocks until the program has ended. Several threads may wait at once (the watcher's waiter
    // and a clean-up's terminate-and-wait); all of them return once it has ended.
    virtual void wait() = 0;
    // The system's id of the program (Linux: its pid; Windows: GetProcessId of its handle, 0 when
    // that fails). The handle keeps the id from going to another process until it is destroyed.
    virtual uint32_t processId() const = 0;
};

// Who listens for TCP where a connection to 127.0.0.1:port arrives: nobody yet, only the given
// program, or some other process too (which may receive what is sent there).
enum class PortListener { none, owner, other };

// Who a tunnel program runs as on Linux: a user of its own, whose traffic the kill switch permits
// (meta skuid). The program gets that group alone and no capabilities.
struct ProgramUser {
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct ProcessStart {
    std::string path;                                      // full path of the executable
    std::vector<std::string> args;                         // arguments without the program name
    std::string workDir;                                   // working directory
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our own environment
    // Linux: the program runs as this user. Windows ignores it. Output is discarded; no console
    // window (CREATE_NO_WINDOW, hidden).
    std::optional<ProgramUser> user;
};

class Processes {
public:
    virtual ~Processes() = default;
    // File names of the two programs in the tool directory: "xray.exe"/"tun2socks.exe" on
    // Windows, "xray"/"tun2socks" on Linux.
    virtual std::string xrayFileName() const = 0;
    virtual std::string tun2socksFileName() const = 0;
    // The user the tunnel programs run as, handed to startProcess; none on Windows.
    virtual std::optional<ProgramUser> tunnelUser() const = 0;
    // Starts a program. The error text is shown after "Failed to start xray: ".
    virtual Result<std::unique_ptr<Process>> startProcess(const ProcessStart& request) = 0;
    // Ends every running copy of one of our programs that an earlier run left, never our own
    // process (TerminateProcess(h, 1) / SIGKILL). Windows: each process whose executable file
    // name equals that of `executable`, ignoring case. Linux: each process of the tunnel programs'
    // user whose executable, links resolved, is `executable` with its links resolved. Error only
    // when the process list cannot be read.
    virtual Error killStrayProgram(const std::filesystem::path& executable) = 0;
    // Who listens on `port` of 127.0.0.1 or any address, IPv4 or IPv6 (see PortListener), with
    // `owner` a program this object started. Error when the system's table of listeners, or the
    // owner's own sockets, cannot be read.
    virtual Result<PortListener> portListener(uint16_t port, const Process& owner) = 0;
};

}  // namespace nuo::vpn
