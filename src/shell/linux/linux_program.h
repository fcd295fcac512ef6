#pragma once
// The Linux window program from start to end; nuo-vpn's main, and test drivers that need a hand
// on the window, run it.
#include <functional>

#include "app/app.h"
#include "shell/native_window.h"

namespace nuo::shell {

class IndicatorTray;

struct LinuxProgramHooks {
    // On the UI thread once the window exists, before the page loads.
    std::function<void(app::App&, NativeWindow&, IndicatorTray*)> onWindow;
};

// Returns the process's exit code.
int runLinuxProgram(const LinuxProgramHooks& hooks = {});

}  // namespace nuo::shell
