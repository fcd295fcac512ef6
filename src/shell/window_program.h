#pragma once
// The window program's body, the same on every system: the application object bound to the page
// through the bridge, its start-up, close and shutdown hooks, and the `ctx` handle it drives.
#include "app/app.h"
#include "shell/native_window.h"

namespace nuo::shell {

// Runs the window until the UI loop ends: start-up on a thread of its own while the window comes
// up, closing hides unless quitting, then shutdown. Returns the exit code (0); when the window
// cannot run, writes "Error: " and the cause to the standard error stream first.
// `onWindow` runs on the UI thread once the window exists, before the page loads; the shell it is
// given lives until this function returns.
int runWindowProgram(app::App& app, const WindowOptions& options, const NativeWindowFactory& makeWindow,
                     const std::function<void(app::Shell&, NativeWindow&)>& onWindow = {});

}  // namespace nuo::shell
