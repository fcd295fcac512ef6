#pragma once
// Runs the application object in the WebView2 window: page calls on worker threads through the
// dispatcher, answers and events back to the page on the window's UI thread, and the `ctx`
// handle's window operations.
#include "app/app.h"
#include "common/error.h"
#include "shell/windows/webview_window.h"

namespace nuo::shell {

// Start-up runs on a thread of its own while the window comes up; shutdown runs when the loop
// ends. Returns the window's error, if any.
Error runWindowProgram(app::App& app, WebViewWindowConfig config);

}  // namespace nuo::shell
