#pragma once
// The bridge between the page and the bound methods. Page messages go to the dispatcher, whose
// calls run on worker threads of their own; answers and events come back from any thread, wait
// in an outbox and reach the page in one batch per turn of the UI thread. Requests for the
// window itself ("shell": hide, minimise, startDrag, clipboardRead) run on the UI thread. The
// native window decides which documents are the page: it hands over only their messages, and
// delivers a batch only while the view shows the page.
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
    // Called on the UI thread: hands answers and events, in order, to the page.
    using Deliver = std::function<void(const std::vector<std::string>& lines)>;
    // Called on the UI thread: answers a window request by name.
    using ShellRequest = std::function<app::Outcome(std::string_view name)>;

    // `wake` makes the UI thread call runUiTasks() soon; it is called from any thread.
    Bridge(std::function<void()> wake, Deliver deliver, ShellRequest shellRequest);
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

    Deliver deliver_;
    ShellRequest shellRequest_;
    UiQueue ui_;
    std::mutex outMu_;
    std::vector<std::string> outbox_;
    bool flushQueued_ = false;
    app::Dispatcher dispatcher_;  // last: its destructor waits for calls that use the members above
};

}  // namespace nuo::shell
