/*
 * Runs the application inside the web view window by joining the window's UI thread to the
 * start-up and dispatcher threads. A page message goes to the dispatcher; the answers and events
 * that come out, like the window operations, are put on a queue that wakes the window, which then
 * runs the queued work on its own thread. The window and the queue are built before the loop
 * starts, and the application is shut down only after the start-up thread has been joined and the
 * dispatcher waited for.
 */
#include "shell/windows/window_program.h"

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bindings.h"
#include "app/dispatcher.h"

namespace nuo::shell {

namespace {

// Work for the UI thread, queued from any thread.
class UiQueue {
public:
    explicit UiQueue(WebViewWindow& w) : window_(w) {}
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mu_);
            tasks_.push_back(std::move(task));
        }
        // Called after the lock is released, so a UI thread that starts draining at once does not
        // have to wait for this one.
        window_.wake();
    }
    // Runs a task on the UI thread and waits for its result; nothing when the window is gone.
    template <class R>
    std::optional<R> call(std::function<R()> fn) {
        // Shared with the queued task, which may still run after the five seconds are up and needs
        // a promise to set; its result is then lost. Called from the UI thread, this would block
        // the very thread that has to run the task.
        auto p = std::make_shared<std::promise<R>>();
        auto f = p->get_future();
        post([p, fn = std::move(fn)] { p->set_value(fn()); });
        if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
        return f.get();
    }
    void run() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mu_);
            // Taking the whole batch out lets a task post another without blocking on the mutex;
            // the new one waits for the next run().
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t();
    }

private:
    WebViewWindow& window_;
    std::mutex mu_;
    std::vector<std::function<void()>> tasks_;
};

class WindowShell final : public app::Shell {
public:
    WindowShell(WebViewWindow& w, UiQueue& ui, app::Dispatcher& d) : window_(w), ui_(ui), d_(d) {}
    void show() override { ui_.post([this] { window_.show(); }); }
    void hide() override { ui_.post([this] { window_.hide(); }); }
    void setAlwaysOnTop(bool on) override { ui_.post([this, on] { window_.setAlwaysOnTop(on); }); }
    void emit(std::string_view name, const app::Json& data) override { d_.emit(name, data); }
    void openURL(std::string_view url) override {
        // The text is copied, because the view may no longer be valid when the UI thread gets to
        // the task.
        ui_.post([this, u = std::string(url)] { window_.openURL(u); });
    }
    void quit() override { ui_.post([this] { window_.quit(); }); }

private:
    WebViewWindow& window_;
    UiQueue& ui_;
    app::Dispatcher& d_;
};

}  // namespace

Error runWindowProgram(app::App& app, WebViewWindowConfig config) {
    std::unique_ptr<WebViewWindow> window;
    std::unique_ptr<UiQueue> ui;
    // Answers and events leave on whatever thread made them and reach the page on the UI thread.
    app::Dispatcher d([&](const std::string& line) {
        // The line is dumped as a quoted string, so {"a":1} becomes the argument "{\"a\":1}" and
        // quotes inside it cannot end the script's literal early.
        std::string script = "window.__nuoReceive && window.__nuoReceive(" + app::Json(line).dump() + ")";
        ui->post([&, script] { window->evaluateScript(script); });
    });
    app::bindApp(d, app);
    WebViewWindowEvents events;
    events.pageMessage = [&](std::string_view text) { d.handle(text); };
    events.closeRequested = [&] { return app.beforeClose(); };
    events.runUiTasks = [&] { ui->run(); };
    std::thread start;
    WindowShell* shellPtr = nullptr;
    events.started = [&] { start = std::thread([&] { app.startup(shellPtr); }); };
    window = std::make_unique<WebViewWindow>(std::move(config), std::move(events));
    ui = std::make_unique<UiQueue>(*window);
    d.setShellHandler([&](std::string_view what) -> app::Outcome {
        if (what == "hide") ui->post([&] { window->hide(); });
        else if (what == "minimise") ui->post([&] { window->minimise(); });
        else if (what == "startDrag") ui->post([&] { window->startDrag(); });
        else if (what == "clipboardRead") {
            auto text = ui->call<std::string>([&] { return window->clipboardText(); });
            return app::Outcome::success(text.value_or(""));
        } else {
            return app::Outcome::failure("unknown shell request \"" + std::string(what) + "\"");
        }
        return app::Outcome::success();
    });

    WindowShell shell(*window, *ui, d);
    // Set before run(), because the thread made by the started event hands this pointer to
    // startup().
    shellPtr = &shell;
    Error err = window->run();
    // Not joinable if the window never reported that it started.
    if (start.joinable()) start.join();
    d.wait();
    app.shutdown();
    app.stop();  // nothing reaches the shell or the dispatcher once they are gone
    return err;
}

}  // namespace nuo::shell
