#pragma once
// The bridge between the page and the bound methods. Page messages go to the dispatcher, whose
// calls run on worker threads of their own; answers and events come back from any thread, wait
// in an outbox and reach the page in one script per turn of the UI thread. Requests for the
// window itself ("shell": hide, minimise, startDrag, clipboardRead) run on the UI thread.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "shell/ui_queue.h"

namespace nuo::shell {

class Bridge {
public:
    // Called on the UI thread: runs a script in the page.
    using Evaluate = std::function<void(const std::string& script)>;
    // Called on the UI thread: answers a window request by name.
    using ShellRequest = std::function<app::Outcome(std::string_view name)>;

    // `wake` makes the UI thread call runUiTasks() soon; it is called from any thread.
    Bridge(std::function<void()> wake, Evaluate evaluate, ShellRequest shellRequest);
    ~Bridge();  // closes, then waits for the calls in flight
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    app::Dispatcher& dispatcher() { return dispatcher_; }
    UiQueue& ui() { return ui_; }

    // UI thread: a message from the page.
    void pageMessage(std::string_view text);
    // UI thread: the page posted something that is not text; answered as a bad request.
    void pageMessageNotText();
    // UI thread: runs queued work and delivers the outbox.
    void runUiTasks();
    // After the UI loop has ended: queued work and undelivered lines are dropped, window
    // requests fail, and nothing more reaches the page.
    void close();

private:
    void outgoing(const std::string& line);
    void flush();

    Evaluate evaluate_;
    ShellRequest shellRequest_;
    UiQueue ui_;
    std::mutex outMu_;
    std::vector<std::string> outbox_;
    bool flushQueued_ = false;
    app::Dispatcher dispatcher_;  // last: its destructor waits for calls that use the members above
};

}  // namespace nuo::shell
