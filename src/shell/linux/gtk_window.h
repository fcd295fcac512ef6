#pragma once
// The NUO VPN window on Linux: a GTK window holding one WebKitGTK web view that shows the
// embedded page through the "nuo" address scheme.
#include <memory>

#include "shell/native_window.h"

typedef struct _WebKitWebView WebKitWebView;

namespace nuo::shell {

// GTK must be initialised (gtk_init_check) on the calling thread, which becomes the UI thread.
Result<std::unique_ptr<NativeWindow>> makeGtkWindow(const WindowOptions& options, PageHost& host);

// The web view of a window made by makeGtkWindow (test drivers run scripts in it).
WebKitWebView* gtkWebView(NativeWindow& window);

}  // namespace nuo::shell
