/*
 * Runs the Debian package tools as child processes and turns their exit statuses and output into
 * values or error texts. Each query and the install build an argument list and pass through one
 * helper to runProgram, which spawns the tool, collects the end of its output and waits for it.
 * The tool's exit status is then judged by the caller, since its meaning differs from tool to
 * tool; describe() words the failures. No state is kept between calls beyond the options given at
 * construction.
 */
#include "daemon/package_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/netcheck.h"
#include "common/linux/unique_fd.h"

namespace nuo::daemon {

namespace {

// posix_spawn's attributes and file actions, released however the start ends.
struct SpawnSetup {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The result points into `texts`, so those strings must outlive it and stay unchanged until the
// spawn. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The last few lines of a tool's output, joined for an error text.
std::string lastLines(std::string_view output, std::size_t lines = 3) {
    // These are views into the caller's output, copied only when joined. Blank lines are dropped,
    // so "a\n\nb\nc\nd\n" gives "b; c; d".
    std::vector<std::string_view> kept;
    while (!output.empty()) {
        const auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        // A last line without a newline is still taken: find answers npos, substr gives the whole
        // rest, and the emptied view ends the loop.
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        kept.push_back(line);
        if (kept.size() > lines) kept.erase(kept.begin());
    }
    std::string text;
    for (auto line : kept) text += (text.empty() ? "" : "; ") + std::string(line);
    return text;
}

// This is the whole environment of a tool, nothing is inherited from the service. LC_ALL=C keeps
// the tools' messages untranslated, and the noninteractive frontend keeps debconf from asking
// questions nobody can answer.
const std::vector<std::string>& toolEnvironment() {
    static const std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                              "LC_ALL=C", "DEBIAN_FRONTEND=noninteractive"};
    return env;
}

// A negative status is runProgram's mark for a program that did not exit by itself.
std::string describe(const ProgramRun& run) {
    std::string why = run.status >= 0 ? "exit status " + std::to_string(run.status) : std::string("ended by a signal");
    const std::string said = lastLines(run.output);
    return said.empty() ? why : why + ": " + said;
}

class Dpkg final : public PackageManager {
public:
    explicit Dpkg(DpkgOptions o) : opts_(std::move(o)) {}

    Result<PackageFields> fieldsOf(const std::filesystem::path& deb) override {
        auto run = tool({"/usr/bin/dpkg-deb", "--field", deb.string(), "Package", "Version", "Architecture"});
        if (!run) return fail(run.error());
        if (run->status != 0) return fail(describe(*run));
        PackageFields f;
        // This view reads from `run`, which must stay alive until the loop is done.
        std::string_view rest = run->output;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            // The first colon followed by a space splits the line, so an epoch survives: "Version:
            // 1:2.0" gives "1:2.0". Lines without that separator are skipped.
            const auto colon = line.find(": ");
            if (colon == std::string_view::npos) continue;
            const auto name = line.substr(0, colon);
            const std::string value(line.substr(colon + 2));
            if (name == "Package") f.package = value;
            else if (name == "Version") f.version = value;
            else if (name == "Architecture") f.architecture = value;
        }
        if (f.package.empty() || f.version.empty() || f.architecture.empty())
            return fail(std::string("its control file lacks Package, Version or Architecture"));
        return f;
    }

    Result<std::string> architecture() override {
        auto run = tool({"/usr/bin/dpkg", "--print-architecture"});
        if (!run) return fail(run.error());
        if (run->status != 0) return fail(describe(*run));
        // The tool ends its answer with a newline, which would make the comparison with a
        // package's architecture field fail.
        return std::string(app::trimSpace(run->output));
    }

    Result<std::optional<std::string>> installedVersion(std::string_view package) override {
        std::vector<std::string> argv{"/usr/bin/dpkg-query"};
        // With another root, the query must read the same database that install() writes through
        // --root.
        if (!opts_.root.empty()) argv.push_back("--admindir=" + (opts_.root / "var/lib/dpkg").string());
        argv.insert(argv.end(), {"--show", "--showformat=${db:Status-Abbrev}${Version}", std::string(package)});
        auto run = tool(std::move(argv));
        if (!run) return fail(run.error());
        // dpkg-query answers 1 for a package it has never heard of.
        if (run->status == 1) return std::optional<std::string>();
        if (run->status != 0) return fail(describe(*run));
        // "ii 3.0.0": installed; any other state (removed, half-installed) counts as not installed.
        if (run->output.size() < 4 || run->output.compare(0, 2, "ii") != 0) return std::optional<std::string>();
        // The status abbreviation takes three characters, the third a space here, so the version
        // starts at index 3: "ii 3.0.0" gives "3.0.0". The format ends without a newline, so
        // nothing needs trimming.
        return std::optional<std::string>(run->output.substr(3));
    }

    Result<bool> newer(std::string_view candidate, std::string_view current) override {
        auto run = tool({"/usr/bin/dpkg", "--compare-versions", std::string(candidate), "gt", std::string(current)});
        if (!run) return fail(run.error());
        // Status 0 means the relation holds and 1 that it does not; both are answers. Anything
        // else, such as 2 or the -1 of a signal, is a failure and must not pass for "not newer".
        if (run->status == 0 || run->status == 1) return run->status == 0;
        return fail(describe(*run));
    }

    Error install(const std::filesystem::path& deb) override {
        std::vector<std::string> argv;
        // The install command is appended after the "--". --wait and --pipe bring its exit status
        // and output back through systemd-run, so the checks below work the same either way. The
        // unit does not inherit this process's environment, hence the --setenv options.
        if (opts_.transientUnit) {
            // The sandbox's read-only system and its missing capabilities stay with the service.
            argv = {"/usr/bin/systemd-run",    "--quiet",      "--wait",          "--pipe", "--collect",
                    "--service-type=exec",     "--description=NUO VPN update",   "--setenv=DEBIAN_FRONTEND=noninteractive",
                    "--setenv=LC_ALL=C",       "--"};
        }
        // With an error code exists() does not throw; a failed look counts as no apt-get and falls
        // to dpkg.
        std::error_code ec;
        if (!opts_.root.empty()) {
            argv.insert(argv.end(), {"/usr/bin/dpkg", "--root=" + opts_.root.string(), "--install", deb.string()});
        } else if (std::filesystem::exists("/usr/bin/apt-get", ec)) {
            // apt takes the dependencies from the archive, as a user's own install would; it
            // changes nothing unless all of them can be had.
            argv.insert(argv.end(), {"/usr/bin/apt-get", "install", "--yes", "--no-install-recommends", "--quiet",
                                     "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                                     deb.string()});
        } else {
            argv.insert(argv.end(), {"/usr/bin/dpkg", "--install", deb.string()});
        }
        auto run = tool(std::move(argv));
        if (!run) return run.error();
        if (run->status != 0) return Error(describe(*run));
        return {};
    }

private:
    static Result<ProgramRun> tool(std::vector<std::string> argv) { return runProgram(argv, toolEnvironment()); }

    DpkgOptions opts_;
};

}  // namespace

std::unique_ptr<PackageManager> newDpkg(DpkgOptions options) { return std::make_unique<Dpkg>(std::move(options)); }

// The order matters: spawn, close our write end, read to the end of the output, then wait. Waiting
// first could hang, because a program that fills the pipe blocks until somebody reads it.
Result<ProgramRun> runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    constexpr std::size_t maxOutput = 4096;
    if (argv.empty()) return fail(std::string("no program to run"));
    int p[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile. The copies made by
    // dup2 below do not carry the flag, so the child keeps just its standard output and error.
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    UniqueFd readEnd(p[0]);
    UniqueFd writeEnd(p[1]);

    SpawnSetup setup;
    // Blocked and ignored signals survive an exec, so without this the tool would inherit whatever
    // the service has set for its own threads.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);

    // posix_spawn wants pointers to non-const characters, so it gets copies.
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = env;
    auto argp = pointers(args);
    auto envp = pointers(envs);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0].c_str(), &setup.actions, &setup.attr, argp.data(), envp.data());
    // posix_spawn returns the error number itself; errno is not the place to look.
    if (rc != 0) return fail("start " + argv[0] + ": " + std::strerror(rc));
    // While this process holds a write end, read() below would never report the end of the output.
    writeEnd.reset();

    ProgramRun run;
    char chunk[4096];
    for (;;) {
        // The end comes when the last holder of the write end closes it, which includes any
        // process the tool started and left with its output.
        const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(chunk, static_cast<std::size_t>(n));
        // Trimming only past twice the limit avoids moving the buffer at every read: 8192 bytes
        // stay, 100 more make 8292, and the oldest 4196 go. The cut after the loop brings the rest
        // down to 4096.
        if (run.output.size() > 2 * maxOutput) run.output.erase(0, run.output.size() - maxOutput);
    }
    if (run.output.size() > maxOutput) run.output.erase(0, run.output.size() - maxOutput);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return fail("wait for " + argv[0] + ": " + std::strerror(errno));
    }
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return run;
}

}  // namespace nuo::daemon
