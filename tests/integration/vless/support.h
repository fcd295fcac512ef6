#pragma once
// Test support: child processes, temporary directories and loopback sockets.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuo::testing {

// The first executable of that name on PATH.
std::optional<std::string> findOnPath(const std::string& name);

// A fresh directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// A child process with standard output and error going to files; killed and reaped on destruction.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // Exit code, or 128 + signal; -1 when the wait failed.
    int wait();
    bool running();

private:
    pid_t pid_ = -1;
};

struct RunResult {
    int exitCode = -1;
    std::string out, err;
};
// Runs to completion, collecting both streams.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& workDir);

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
// True once 127.0.0.1:port accepts a TCP connection, false after the deadline.
bool waitForPort(int port, std::chrono::milliseconds deadline);

// A connected socket, closed on destruction.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&&) = delete;
    int fd() const { return fd_; }
    bool sendAll(const std::string& bytes);
    // Exactly n bytes, or what arrived before the peer closed or the timeout passed.
    std::string recvExactly(std::size_t n);

private:
    int fd_;
};
Socket connectLoopback(int port);

}  // namespace nuo::testing
