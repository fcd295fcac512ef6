#pragma once
// The tunnel programs as the system runs them: start, end by name, and where they are.
#include <cstdint>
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
};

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
    // Windows, "xray"/"tun2socks" on Linux. Also the names killProcessByName is given.
    virtual std::string xrayFileName() const = 0;
    virtual std::string tun2socksFileName() const = 0;
    // The user the tunnel programs run as, handed to startProcess; none on Windows.
    virtual std::optional<ProgramUser> tunnelUser() const = 0;
    // Starts a program. The error text is shown after "Failed to start xray: ".
    virtual Result<std::unique_ptr<Process>> startProcess(const ProcessStart& request) = 0;
    // Terminates every process whose executable base name equals `name` ignoring case (whole
    // name, never our own process), exit code 1. Error only when the process list cannot be read.
    virtual Error killProcessByName(std::string_view name) = 0;
};

}  // namespace nuo::vpn
