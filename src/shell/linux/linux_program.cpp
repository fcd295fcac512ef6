/*
 * Runs the window program in a fixed order: claim the single instance, initialise GTK, build the
 * tray and the app, then run the window until it ends. The tray is handed to the app, while a
 * plain pointer to it is kept for the onWindow hook.
 */
#include "shell/linux/linux_program.h"

#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>

#include "shell/linux/gtk_window.h"
#include "shell/linux/indicator_tray.h"
#include "shell/linux/single_instance.h"
#include "shell/page_files.h"
#include "shell/window_program.h"

namespace nuo::shell {

namespace {

// Without the file the result is empty, and the tray pictures become blank canvases.
std::string emblem() {
    auto f = findPageFile(embeddedPage(), "nuo_logo_dark.svg");
    return f ? std::string(f->bytes) : std::string();
}

}  // namespace

int runLinuxProgram(const LinuxProgramHooks& hooks) {
    auto instance = SingleInstance::claim(instanceName());
    if (!instance) return 0;  // the first instance shows its window

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Error: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
        return 0;
    }

    auto tray = IndicatorTray::make(std::filesystem::path(g_get_user_runtime_dir()) / ("nuo-vpn-" + std::to_string(getuid())) / "icons", emblem());
    IndicatorTray* trayView = tray.get();
    app::NewAppOptions appOptions;
    appOptions.trayFacility = std::move(tray);
    auto app = app::NewApp(std::move(appOptions));

    WindowOptions options;
    options.platformName = "Linux";
    int code = runWindowProgram(*app, options, makeGtkWindow, [&](app::Shell& shell, NativeWindow& window) {
        instance->onShow([&shell] { shell.show(); });
        if (hooks.onWindow) hooks.onWindow(*app, window, trayView);
    });
    // The listener thread outlives app, since instance was declared first and is destroyed last;
    // the callback refers to shell and must be gone before that teardown.
    instance->onShow({});
    return code;
}

}  // namespace nuo::shell
