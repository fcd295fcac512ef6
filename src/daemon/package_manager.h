#pragma once
// dpkg and apt as the tunnel service uses them to install an update of its own package: the
// fields of a package file, this machine's architecture, the installed version, dpkg's order of
// versions and the install itself. Each runs the Debian tools without a shell.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nuo::daemon {

struct PackageFields {
    std::string package;
    std::string version;
    std::string architecture;
};

class PackageManager {
public:
    virtual ~PackageManager() = default;
    // The control fields of a package file; an error when it is not one.
    virtual Result<PackageFields> fieldsOf(const std::filesystem::path& deb) = 0;
    virtual Result<std::string> architecture() = 0;
    // The version dpkg has installed; nullopt when the package is not installed.
    virtual Result<std::optional<std::string>> installedVersion(std::string_view package) = 0;
    // Whether `candidate` comes after `current` in dpkg's order of versions.
    virtual Result<bool> newer(std::string_view candidate, std::string_view current) = 0;
    // Installs the file; the error carries the tool's last lines of output.
    virtual Error install(const std::filesystem::path& deb) = 0;
};

struct DpkgOptions {
    // Another root for dpkg (tests: a package database of their own); empty: the system's, where
    // apt installs when it is there (dependencies come from the archive) and dpkg otherwise.
    std::filesystem::path root;
    // The service runs sandboxed under systemd and cannot write the system's files: the install
    // runs as a transient unit of its own, outside the sandbox (systemd-run).
    bool transientUnit = false;
};

std::unique_ptr<PackageManager> newDpkg(DpkgOptions options);

// A program's outcome: its exit status (or -1 when it did not end normally) and the end of what
// it wrote to its standard output and error.
struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs `argv` (argv[0] an absolute path) with `env` as its whole environment, its standard input
// /dev/null, an empty signal mask and every signal's default action. It is not tied to this
// process: it goes on when this process ends. At most the last 4 KiB of the output are kept.
// Errors only when it cannot be started.
Result<ProgramRun> runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace nuo::daemon
