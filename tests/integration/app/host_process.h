#pragma once
// A host program run as a child with pipes on its standard input and output; its output lines
// are collected by a reader thread.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace nuo::app::testing {

class HostProcess {
public:
    // Runs `path` with `args` and our environment plus `env`.
    HostProcess(const std::string& path, const std::vector<std::string>& env, std::vector<std::string> args = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The given variables replace ours of the same name (the first of two would win).
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) {
            std::string_view var(*e);
            auto named = [&](const std::string& given) { return given.substr(0, given.find('=') + 1) == var.substr(0, var.find('=') + 1); };
            if (std::none_of(env.begin(), env.end(), named)) envStore.emplace_back(var);
        }
        envStore.insert(envStore.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string p = path;
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, p.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read(fd); });
    }
    ~HostProcess() {
        closeInput();
        wait();
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        if (::write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
    }
    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // Exit status once the program has ended (-1 when it did not end normally).
    int wait() {
        if (reader_.joinable()) reader_.join();
        if (pid_ > 0) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return status_;
    }
    // Waits (10 s at most unless told) until some line satisfies pred; answers its index or -1.
    int waitLine(const std::function<bool(const std::string&)>& pred,
                 std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        int found = -1;
        cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                if (pred(lines_[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Waits until the newest line satisfies pred.
    void waitLast(const std::function<bool(const std::string&)>& pred) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !lines_.empty() && pred(lines_.back()); });
    }
    pid_t pid() const { return pid_; }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    void read(int fd) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t pos;
            while ((pos = buf.find('\n')) != std::string::npos) {
                std::lock_guard lock(mu_);
                lines_.push_back(buf.substr(0, pos));
                buf.erase(0, pos + 1);
                cv_.notify_all();
            }
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int status_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace nuo::app::testing
