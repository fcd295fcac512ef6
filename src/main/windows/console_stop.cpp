#include "main/console_stop.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace nuo::tool {
namespace {

std::mutex g_mu;
std::function<void()> g_stop;
std::function<bool(std::chrono::milliseconds)> g_finished;
std::atomic<bool> g_told{false};

// Windows ends the process 5 s after a close, log-off or shut-down event; the take-down gets most of it.
constexpr std::chrono::milliseconds kGrace{4500};

BOOL WINAPI onConsoleEvent(DWORD event) {
    std::function<void()> stop;
    std::function<bool(std::chrono::milliseconds)> finished;
    {
        std::lock_guard lock(g_mu);
        stop = g_stop;
        finished = g_finished;
    }
    if (!stop) return FALSE;
    if (!g_told.exchange(true)) stop();
    // Returning from a close event ends the process at once: wait for the take-down first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        (void)finished(kGrace);
    return TRUE;
}

}  // namespace

struct ConsoleStop::Impl {};

void ConsoleStop::prepareMainThread() {}

ConsoleStop::ConsoleStop(std::function<void()> stop, std::function<bool(std::chrono::milliseconds)> finished)
    : impl_(std::make_unique<Impl>()) {
    {
        std::lock_guard lock(g_mu);
        g_stop = std::move(stop);
        g_finished = std::move(finished);
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

ConsoleStop::~ConsoleStop() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard lock(g_mu);
    g_stop = nullptr;
    g_finished = nullptr;
}

}  // namespace nuo::tool
