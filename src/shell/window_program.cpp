/*
 * Ties the application object to its native window and the page's bridge, and runs them from
 * creation to shutdown. Calls from the application may come from any thread and are queued for the
 * UI thread; requests from the page arrive there already and act on the window directly. The
 * window is made with the shell as its host, then attached, then run. The order of the teardown
 * matters, because the start-up thread and the bridge still use the shell.
 */
#include "shell/window_program.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "app/bindings.h"
#include "shell/bridge.h"

namespace nuo::shell {

namespace {

// The `ctx` handle and the page's host: every window operation runs on the UI thread.
class WindowShell final : public app::Shell, public PageHost {
public:
    // The callbacks only store `this`. window_ is still null here, so nothing may deliver to the
    // page or send a window request before attach().
    explicit WindowShell(app::App& app)
        : app_(app),
          bridge_([this] { wakeWindow(); },
                  [this](const std::vector<std::string>& lines) { window_->deliver(lines); },
                  [this](std::string_view name) { return windowRequest(name); }) {
        app::bindApp(bridge_.dispatcher(), app_);
    }

    void attach(std::unique_ptr<NativeWindow> window) {
        window_ = std::move(window);
        // Set after window_, so a thread that reads true in wakeWindow() also sees the finished
        // pointer.
        attached_.store(true);
        wakeWindow();  // work posted before the window existed
    }
    NativeWindow& window() { return *window_; }
    Bridge& bridge() { return bridge_; }

    // app::Shell, from any thread.
    void show() override { onUi([](NativeWindow& w) { w.show(); }); }
    void hide() override { onUi([](NativeWindow& w) { w.hide(); }); }
    void setAlwaysOnTop(bool on) override { onUi([on](NativeWindow& w) { w.setAlwaysOnTop(on); }); }
    void emit(std::string_view name, const app::Json& data) override { bridge_.dispatcher().emit(name, data); }
    void openURL(std::string_view url) override {
        onUi([u = std::string(url)](NativeWindow& w) { w.openURL(u); });
    }
    void quit() override { onUi([](NativeWindow& w) { w.quit(); }); }

    // PageHost, on the UI thread.
    void pageMessage(std::string_view text) override { bridge_.pageMessage(text); }
    void pageMessageNotText() override { bridge_.pageMessageNotText(); }
    bool closeRequested() override { return app_.beforeClose(); }
    void runUiTasks() override { bridge_.runUiTasks(); }

private:
    // Returns without waiting for the operation; once the queue is closed the operation is
    // dropped.
    void onUi(std::function<void(NativeWindow&)> op) {
        bridge_.ui().post([this, op = std::move(op)] { op(*window_); });
    }
    void wakeWindow() {
        if (attached_.load()) window_->wake();
    }
    app::Outcome windowRequest(std::string_view name) {
        if (name == "hide") window_->hide();
        else if (name == "minimise") window_->minimise();
        else if (name == "startDrag") window_->startDrag();
        else if (name == "clipboardRead") return app::Outcome::success(window_->clipboardText());
        else return app::Outcome::failure("unknown shell request \"" + std::string(name) + "\"");
        return app::Outcome::success();
    }

    app::App& app_;
    std::unique_ptr<NativeWindow> window_;
    std::atomic<bool> attached_{false};
    Bridge bridge_;  // after window_: its destructor waits for calls that may still use the window
};

}  // namespace

int runWindowProgram(app::App& app, const WindowOptions& options, const NativeWindowFactory& makeWindow,
                     const std::function<void(app::Shell&, NativeWindow&)>& onWindow) {
    WindowShell shell(app);
    auto window = makeWindow(options, shell);
    // No start-up thread exists yet, so this path ends without startup(), shutdown() or stop().
    if (!window) {
        std::fprintf(stderr, "Error: %s\n", window.error().text().c_str());
        return 0;
    }
    shell.attach(std::move(*window));
    if (onWindow) onWindow(shell, shell.window());
    // The lambda uses app and shell by reference, so the thread must be joined before this
    // function returns.
    std::thread start([&] { app.startup(&shell); });
    Error err = shell.window().run();
    if (err) std::fprintf(stderr, "Error: %s\n", err.text().c_str());
    shell.bridge().close();
    shell.bridge().dispatcher().wait();
    // Joined before shutdown(), so that startup() has finished by then.
    start.join();
    app.shutdown();
    app.stop();  // nothing reaches the shell or the page once they are gone
    return 0;
}

}  // namespace nuo::shell
