#pragma once
// The seam between the portable window shell and one system's web-view window. A window program
// implements NativeWindow; the shell implements PageHost and hands it to the native window.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/window_options.h"

namespace nuo::shell {

// What the native window reports to the shell. Every call comes on the UI thread.
class PageHost {
public:
    virtual ~PageHost() = default;
    // A message the page posted through window.__nuoHost.post (the page's text as it was sent).
    // The native window calls these for the top document of the page's own origin only, while
    // the view shows it; messages from frames and other documents are dropped before they get here.
    virtual void pageMessage(std::string_view text) = 0;
    // The page sent something that is not text.
    virtual void pageMessageNotText() = 0;
    // The user or the system asked the window to close; true keeps it open.
    virtual bool closeRequested() = 0;
    // The UI thread was woken by NativeWindow::wake: run the queued work.
    virtual void runUiTasks() = 0;
};

// One web-view window. Apart from wake(), every operation is called on the UI thread only.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    // Loads the page (embedded files under the page root, or options.devPageURL), shows the
    // window and runs the UI loop until quit(); the window is gone when this returns.
    virtual Error run() = 0;
    // Closes the window (without asking PageHost::closeRequested) and ends the UI loop.
    virtual void quit() = 0;

    virtual void show() = 0;  // shows a hidden or minimised window and brings it to the front
    virtual void hide() = 0;
    virtual void minimise() = 0;
    virtual void setAlwaysOnTop(bool on) = 0;
    // Moves the window with the pointer while the button that was last pressed on the page is held.
    virtual void startDrag() = 0;
    // The clipboard's text; empty when it holds none.
    virtual std::string clipboardText() = 0;
    // Opens an address in the user's default browser.
    virtual void openURL(std::string_view url) = 0;
    // Hands answers and events, in order, to the page's window.__nuoReceive. Nothing is delivered
    // while the view's document is not of the page's own origin: such lines are dropped.
    virtual void deliver(const std::vector<std::string>& lines) = 0;

    // Any thread: makes the UI thread call PageHost::runUiTasks soon. Safe until run() returns.
    virtual void wake() = 0;
};

// Each window program provides this for its system.
using NativeWindowFactory =
    std::function<Result<std::unique_ptr<NativeWindow>>(const WindowOptions&, PageHost&)>;

}  // namespace nuo::shell
