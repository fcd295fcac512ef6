#include "app/headless.h"

#include <string>
#include <thread>

#include "app/bindings.h"
#include "app/dispatcher.h"

namespace nuo::app {

namespace {

// A shell without a window: events go out as lines; window operations have nothing to act on.
class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(Dispatcher& d) : d_(d) {}
    void show() override {}
    void hide() override {}
    void setAlwaysOnTop(bool) override {}
    void emit(std::string_view name, const Json& data) override { d_.emit(name, data); }
    void openURL(std::string_view) override {}
    void quit() override {}

private:
    Dispatcher& d_;
};

}  // namespace

int runHeadless(App& app, std::istream& in, std::FILE* out) {
    Dispatcher d([out](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
        std::fflush(out);
    });
    bindApp(d, app);
    HeadlessShell shell(d);
    std::thread start([&] { app.startup(&shell); });
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        d.handle(line);
    }
    d.wait();
    start.join();
    app.shutdown();
    app.stop();  // nothing may reach the shell or the dispatcher once they are gone
    return 0;
}

}  // namespace nuo::app
