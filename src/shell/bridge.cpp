/*
 * Carries page messages into the dispatcher and its output back to the UI thread. Each outgoing
 * line joins a locked outbox, and a flag lets one queued flush serve a whole burst. Window
 * requests use the same UI queue but return a result.
 */
#include "shell/bridge.h"

namespace nuo::shell {

Bridge::Bridge(std::function<void()> wake, Deliver deliver, ShellRequest shellRequest)
    : deliver_(std::move(deliver)),
      shellRequest_(std::move(shellRequest)),
      ui_(std::move(wake)),
      dispatcher_([this](const std::string& line) { outgoing(line); }) {
    // The dispatcher runs window requests on a worker thread; the window lives on the UI thread.
    dispatcher_.setShellHandler([this](std::string_view name) {
        std::string what(name);
        auto out = ui_.call<app::Outcome>([this, what] { return shellRequest_(what); });
        return out ? *out : app::Outcome::failure("the window is closed");
    });
}

Bridge::~Bridge() { close(); }

void Bridge::pageMessage(std::string_view text) { dispatcher_.handle(text); }

void Bridge::pageMessageNotText() { dispatcher_.handle("not text"); }

void Bridge::outgoing(const std::string& line) {
    {
        std::lock_guard lock(outMu_);
        outbox_.push_back(line);
        if (flushQueued_) return;
        flushQueued_ = true;
    }
    if (!ui_.post([this] { flush(); })) {
        // The post was refused, so no flush will come to empty the outbox.
        std::lock_guard lock(outMu_);
        outbox_.clear();
        flushQueued_ = false;
    }
}

void Bridge::flush() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(outMu_);
        lines.swap(outbox_);
        // Cleared under the same lock as the swap, so a line arriving during delivery queues its
        // own flush instead of being stranded.
        flushQueued_ = false;
    }
    if (!lines.empty()) deliver_(lines);
}

void Bridge::runUiTasks() { ui_.runPending(); }

void Bridge::close() { ui_.close(); }

}  // namespace nuo::shell
