#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; Child passes it on so that the new process
// inherits the environment.
extern char** environ;

namespace nuo::testing {

namespace fs = std::filesystem;

std::optional<std::string> findOnPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string_view dirs(env ? env : "");
    for (;;) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty PATH entry means the current directory: "/a::/b" is searched as /a, then ".",
        // then /b.
        const fs::path candidate = fs::path(dir.empty() ? std::string_view(".") : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        // Tested after the candidate, so the last entry, which has no colon behind it, is still
        // tried.
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nuo-vless-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string readFile(const fs::path& path) {
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // A file that can't be opened reads as empty, so failure messages can quote logs that may not
    // exist yet.
    if (f == nullptr) return out;
    char buf[16384];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

Child::Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn doesn't search PATH, so argv[0] must be a path, such as the one findOnPath
    // returns. On failure pid_ stays -1 and started() is false.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

int Child::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
        // A signal handled by the test process can interrupt waitpid with EINTR; the child is then
        // still unreaped, so the call is repeated.
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Once reaped, the pid may be given to another process, so it is forgotten here; a second
    // wait() returns -1.
    pid_ = -1;
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool Child::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

RunResult run(const std::vector<std::string>& argv, const fs::path& workDir) {
    static int counter = 0;
    // Numbered names let several runs share one workDir without overwriting each other's output.
    const int n = ++counter;
    const fs::path out = workDir / ("run" + std::to_string(n) + ".out");
    const fs::path err = workDir / ("run" + std::to_string(n) + ".err");
    RunResult result;
    {
        Child child(argv, out, err);
        // The default result goes back: exitCode -1 with both streams empty.
        if (!child.started()) return result;
        result.exitCode = child.wait();
    }
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

int freeLoopbackPort() {
    Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    // Binding to port 0 makes the kernel choose a free port, which getsockname then reports. The
    // socket closes on return, leaving the port for a server to bind.
    sockaddr_in addr = loopback(0);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    socklen_t len = sizeof addr;
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

Socket connectLoopback(int port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Limits a blocking send or receive to 10 s, so a silent peer ends in a short read and not in
    // a hung test.
    timeval tv{10, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr = loopback(port);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Socket();
    return s;
}

bool waitForPort(int port, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        // The probe connection is closed at once, so the server under test sees a client that
        // connects and sends nothing.
        if (connectLoopback(port).fd() >= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

bool Socket::sendAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error return; otherwise SIGPIPE would kill the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Socket::recvExactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
    // Trims the unfilled tail, so callers recognise a short read by the size.
    out.resize(done);
    return out;
}

}  // namespace nuo::testing
