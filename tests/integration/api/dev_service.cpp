/*
 * Runs the account service as a child process and steers it over HTTP. start forks the service,
 * reads its output until it is ready and takes the port numbers from that text, so it has to
 * succeed before any address or control call is used. From then on a background thread collects
 * the output, which it shares with output and printed under a mutex. Faults, canned answers, codes
 * and the request log all go through control, which throws when a call fails.
 */
#include "dev_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace nuo::testing {

std::string DevService::start(const std::vector<std::string>& extraArgs) {
    // Port 0 lets the system pick free ports, so tests can run side by side; the real numbers are
    // read from the output further down.
    std::vector<std::string> args = {NUO_ACCOUNT_SERVICE_BIN, "--ports", "0,0,0", "--test-control-port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or go away before
    // execve.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is made before fork: the child may only make async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // An inherited entry is left out, since with two of the same name the wrong one could win.
        if (!std::string_view(*e).starts_with("TSAN_OPTIONS=")) env.emplace_back(*e);
    }
    env.emplace_back("TSAN_OPTIONS=suppressions=" NUO_SERVICE_TSAN_SUPPRESSIONS);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // Both ends close on exec, but the copy that dup2 puts on standard output does not carry that
    // flag and stays open in the service.
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
        // The service ends with the test process, also when the test crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come. The parent's id,
        // taken before the fork, reveals that case.
        if (getppid() != parent) _exit(1);
        dup2(fds[1], STDOUT_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and buffered output
        // copied from the test process.
        _exit(127);
    }
    // While this process held a write end, read would never report the end of the output, even
    // after the service had exited.
    close(fds[1]);
    outFd_ = fds[0];

    // Read until "ready" (or give up after 20 s), then keep draining in the background.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string buf;
    while (buf.find("ready\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "service did not start: " + buf;
        pollfd p{outFd_, POLLIN, 0};
        // A timeout or an interrupted wait goes back to the deadline check above.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(outFd_, chunk, sizeof chunk);
        if (n <= 0) return "service exited: " + buf;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    out_ = buf;
    // Without a reader the pipe would fill up and the service would block on its next print.
    drain_ = std::thread([this] {
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(outFd_, chunk, sizeof chunk);
            if (n <= 0) return;
            std::lock_guard lock(outMu_);
            out_.append(chunk, static_cast<std::size_t>(n));
        }
    });

    std::smatch m;
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+) http://127\.0\.0\.1:(\d+) http://127\.0\.0\.1:(\d+))");
    const std::regex controlLine(R"(test control on http://127\.0\.0\.1:(\d+))");
    // Only the text up to "ready" is searched, so the service has to print both address lines
    // before it.
    if (!std::regex_search(buf, m, listening)) return "no ports in: " + buf;
    ports = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
    if (!std::regex_search(buf, m, controlLine)) return "no control port in: " + buf;
    controlPort = std::stoi(m[1]);
    return {};
}

DevService::~DevService() {
    // The id is still -1 if nothing was started, and kill with -1 would signal every process it
    // may reach.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // The service has exited by now, which closes its end of the pipe and lets the reader finish.
    // The descriptor is closed only afterwards, so the thread never reads from a closed or reused
    // one.
    if (drain_.joinable()) drain_.join();
    if (outFd_ >= 0) close(outFd_);
}

std::vector<std::string> DevService::baseURLs() const {
    std::vector<std::string> out;
    for (int p : ports) out.push_back("http://127.0.0.1:" + std::to_string(p));
    return out;
}

std::unique_ptr<api::Client> DevService::client(int maxRetries, std::chrono::milliseconds baseDelay) const {
    return std::make_unique<api::Client>(api::Client::makeServiceHttpClient(), baseURLs(),
                                         api::Client::Options{maxRetries, baseDelay, {}});
}

nlohmann::json DevService::control(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) const {
    platform::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(controlPort) + path;
    if (!body.is_null()) req.body = body.dump();
    // A POST without a body, as clearLog makes, still sends an empty JSON object.
    if (method == "POST" && req.body.empty()) req.body = "{}";
    auto r = http_->send(req);
    if (!r) throw std::runtime_error("control " + path + ": " + r.error().text());
    if (r->status != 200) throw std::runtime_error("control " + path + ": " + std::to_string(r->status) + " " + r->body);
    return nlohmann::json::parse(r->body);
}

void DevService::fault(int port, const std::string& mode, int count, int delayMs) const {
    control("POST", "/control/fault", {{"port", port}, {"mode", mode}, {"count", count}, {"delayMs", delayMs}});
}

void DevService::cannedAnswer(const std::string& method, const std::string& path, int status,
                              const std::string& body, int count) const {
    control("POST", "/control/override",
            {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"count", count}});
}

nlohmann::json DevService::requests() const { return control("GET", "/control/requests")["requests"]; }

std::string DevService::emailCode(const std::string& email) const {
    return control("GET", "/control/email-code?email=" + email)["code"];
}

std::string DevService::totp(const std::string& email) const {
    return control("GET", "/control/totp?email=" + email)["code"];
}

std::string DevService::output() const {
    std::lock_guard lock(outMu_);
    return out_;
}

// Searches everything printed since the start, so text that came before the call counts too. Even
// a timeout of zero looks once.
bool DevService::printed(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

RefusingPort::RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address asks for port 0, so bind picks a free one and getsockname reads it back. If a
    // step fails, port stays 0, which callers can test.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace nuo::testing
