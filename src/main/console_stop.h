#pragma once
// The user's ways of interrupting a console program: Ctrl+C, Ctrl+Break, closing the console or
// terminal, logging off, SIGTERM. While one of these lives, each such interruption calls `stop`
// on a thread of its own instead of ending the process; the process then ends when its work is
// taken down. Windows ends a process whose console closes soon after telling it, so there the
// handler waits, at most `grace`, for `finished` to answer true.
#include <chrono>
#include <functional>
#include <memory>

namespace nuo::tool {

class ConsoleStop {
public:
    ConsoleStop(std::function<void()> stop, std::function<bool(std::chrono::milliseconds)> finished);
    ~ConsoleStop();
    ConsoleStop(const ConsoleStop&) = delete;
    ConsoleStop& operator=(const ConsoleStop&) = delete;

    // Linux: before any thread starts, so that every thread inherits the blocked signals.
    static void prepareMainThread();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuo::tool
