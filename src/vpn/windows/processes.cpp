/*
 * Starts, waits for, ends and identifies processes, making its system calls through the
 * SystemCalls table it is given. startHidden builds the quoted command line and the merged
 * environment and wraps the new handle in a WinProcess; runSystemProgram adds the wait and the
 * exit code check on top. Failure texts come from the table's last error, so they are read
 * directly after the call that failed. Handles sit in OwnedHandle, which closes them on each way
 * out.
 */
#include "vpn/windows/processes.h"

#include <algorithm>

#include "common/utf8.h"
#include "vpn/netaddr.h"

namespace nuo::vpn::win {
namespace {

// Folds A to Z only; other letters stay as they are, so names with them must match exactly.
char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string lower(std::u16string_view s) {
    std::u16string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

// The search for the equals sign starts at index 1 because Windows keeps per-drive directories in
// entries such as "=C:=C:\dir", whose name is then "=c:".
std::u16string nameOf(std::u16string_view entry) { return lower(entry.substr(0, entry.find(u'=', 1))); }

std::string systemText(const SystemCalls& sys) { return sys.errorText(sys.getLastError()); }

}  // namespace

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& o) noexcept {
    if (this != &o) {
        // The old handle is closed while sys_ is still the table it was opened through; only then
        // are both members replaced.
        reset();
        sys_ = std::move(o.sys_);
        h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
}

void OwnedHandle::reset() {
    if (h_ != nullptr && sys_) sys_->closeHandle(h_);
    h_ = nullptr;
}

// Destroying the object ends the program and blocks until it is gone. TerminateProcess only starts
// the ending, hence the wait, and handle_ closes after this body, so both calls still have a valid
// handle.
WinProcess::~WinProcess() {
    terminate();
    wait();
}

void WinProcess::terminate() { (void)sys_->terminateProcess(handle_.get(), 1); }

void WinProcess::wait() { sys_->waitForever(handle_.get()); }

uint32_t WinProcess::processId() const { return sys_->getProcessId(handle_.get()); }

std::optional<uint32_t> WinProcess::exitCode() { return sys_->getExitCodeProcess(handle_.get()); }

std::u16string quoteArgument(std::u16string_view arg) {
    // An empty argument must become a pair of quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) return std::u16string(arg);
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: double them there, and escape the quote.
        out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

std::u16string commandLine(const std::vector<std::string>& argv) {
    std::u16string out;
    for (const auto& a : argv) {
        // quoteArgument returns at least two quotes even for an empty argument, so out is empty
        // only before the first one.
        if (!out.empty()) out.push_back(u' ');
        out += quoteArgument(utf8::toUtf16(a));
    }
    return out;
}

// Drops our entries whose names are overridden, appends the overrides, sorts and joins. With ours
// holding A=1 and Path=x and an override PATH=y, the result is A=1, PATH=y, each ended by a NUL,
// then one more NUL.
std::u16string mergeEnvironment(std::u16string_view ours,
                                const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::u16string> entries;
    std::vector<std::u16string> replaced;
    for (const auto& [k, v] : overrides) replaced.push_back(lower(utf8::toUtf16(k)));
    for (size_t i = 0; i < ours.size();) {
        size_t end = ours.find(u'\0', i);
        if (end == std::u16string_view::npos) end = ours.size();
        // An empty entry is the terminator of the block; a block without one ends at its size
        // instead.
        if (end == i) break;
        std::u16string entry(ours.substr(i, end - i));
        if (std::find(replaced.begin(), replaced.end(), nameOf(entry)) == replaced.end())
            entries.push_back(std::move(entry));
        i = end + 1;
    }
    for (const auto& [k, v] : overrides) entries.push_back(utf8::toUtf16(k + "=" + v));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::u16string& a, const std::u16string& b) { return nameOf(a) < nameOf(b); });
    std::u16string block;
    for (const auto& e : entries) {
        block += e;
        block.push_back(u'\0');
    }
    block.push_back(u'\0');
    return block;
}

Result<std::unique_ptr<WinProcess>> startHidden(const std::shared_ptr<const SystemCalls>& sys,
                                                const ProcessStart& request) {
    std::vector<std::string> argv{request.path};
    // The program's own path goes first, since a child expects its name as argument zero.
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    ProcessRequest pr;
    pr.applicationName = utf8::toUtf16(request.path);
    pr.commandLine = commandLine(argv);
    pr.currentDirectory = utf8::toUtf16(request.workDir);
    pr.creationFlags = kCreateNoWindow;
    // Without overrides the block stays empty and the child inherits our environment. With them
    // the flag is required, as the block is UTF-16.
    if (!request.env.empty()) {
        pr.environmentBlock = mergeEnvironment(sys->environmentBlock(), request.env);
        pr.creationFlags |= kCreateUnicodeEnvironment;
    }
    RawHandle h = sys->createProcessW(pr);
    if (h == nullptr) return fail("fork/exec " + request.path + ": " + systemText(*sys));
    return std::make_unique<WinProcess>(sys, h);
}

Error runSystemProgram(const std::shared_ptr<const SystemCalls>& sys, std::string_view exeName,
                       const std::vector<std::string>& args) {
    // The label names the command in errors: netsh.exe with five arguments gives "netsh" and the
    // first four.
    std::string label(exeName.substr(0, exeName.rfind(".exe")));
    for (size_t i = 0; i < args.size() && i < 4; ++i) label += " " + args[i];
    // From the system directory, never through the search path: a planted netsh.exe in the
    // working directory must not run with our rights.
    ProcessStart req;
    req.path = utf8::fromUtf16(sys->systemDirectory()) + "\\" + std::string(exeName);
    req.args = args;
    auto p = startHidden(sys, req);
    if (!p) return wrap(label + ": ", p.error());
    (*p)->wait();
    // Valid only after the wait; a running process would report STILL_ACTIVE as its code.
    auto code = (*p)->exitCode();
    if (!code) return Error(label + ": " + systemText(*sys));
    if (*code != 0) return Error(label + ": exit status " + std::to_string(*code));
    return {};
}

Error killProcessesNamedAs(const std::shared_ptr<const SystemCalls>& sys, std::string_view executable) {
    OwnedHandle snap(sys, sys->createToolhelp32Snapshot());
    if (!snap) return Error("CreateToolhelp32Snapshot: " + systemText(*sys));
    const size_t slash = executable.find_last_of("\\/");
    const std::u16string wanted =
        lower(utf8::toUtf16(slash == std::string_view::npos ? executable : executable.substr(slash + 1)));
    const uint32_t self = sys->getCurrentProcessId();
    ProcessEntry e;
    for (bool more = sys->process32FirstW(snap.get(), e); more; more = sys->process32NextW(snap.get(), e)) {
        // Our own process may carry the wanted name too, so it is skipped by id.
        if (e.processId == self || lower(e.exeFile) != wanted) continue;
        OwnedHandle proc(sys, sys->openProcessTerminate(e.processId));
        // A process that cannot be opened or ended is passed over, and the walk goes on.
        if (proc) (void)sys->terminateProcess(proc.get(), 1);
    }
    return {};
}

Result<PortListener> portListener(const SystemCalls& sys, uint16_t port, const Process& owner) {
    const uint32_t ownerId = owner.processId();
    if (ownerId == 0) return fail("GetProcessId: " + systemText(sys));
    std::vector<TcpListener> rows;
    for (uint16_t family : {kAfInet, kAfInet6}) {
        if (Status st = sys.getExtendedTcpTable(family, rows)) return fail("GetExtendedTcpTable: " + sys.errorText(st));
    }
    PortListener seen = PortListener::none;
    bool untold = false;
    for (const auto& r : rows) {
        // A foreign listener settles the answer at once, whatever came before. An unnamed one is
        // only remembered, because a later row may still name a foreign owner; if none does, it
        // outweighs a row of the owner and gives the error.
        if (r.port != port || !takesLoopbackConnections(r.address)) continue;
        // Process 0 (the idle process) holds no socket on Windows; Wine names it for every one.
        if (r.owningPid == 0) untold = true;
        else if (r.owningPid != ownerId) return PortListener::other;
        else seen = PortListener::owner;
    }
    if (untold) return fail("GetExtendedTcpTable: no owning process named for port " + std::to_string(port));
    return seen;
}

bool isAdmin(const std::shared_ptr<const SystemCalls>& sys) {
    OwnedHandle drive(sys, sys->createFileRead(u"\\\\.\\PHYSICALDRIVE0"));
    return static_cast<bool>(drive);
}

}  // namespace nuo::vpn::win
