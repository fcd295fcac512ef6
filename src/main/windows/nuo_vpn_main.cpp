// NUO VPN.exe: the Windows program. One instance per machine; the application object runs in
// the WebView2 window and lives on in the notification area when the window is closed.
// Test switch: --without-webview runs the window without its web view (drawn with its fallback).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/app.h"
#include "shell/windows/single_instance.h"
#include "shell/windows/tray_icon.h"
#include "shell/windows/window_program.h"

namespace {

// Step one of the start. A debugger changes nothing about what the program does; it is noted on
// the error stream for whoever attached it.
void checkDebugger() {
    BOOL remote = FALSE;
    CheckRemoteDebuggerPresent(GetCurrentProcess(), &remote);
    if (IsDebuggerPresent() || remote) std::fputs("Warning: a debugger is attached\n", stderr);
}

std::filesystem::path webViewDataFolder() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
    std::filesystem::path base = (n > 0 && n < MAX_PATH) ? std::filesystem::path(buf) : std::filesystem::temp_directory_path();
    return base / L"NUO VPN" / L"WebView2";
}

}  // namespace

int main(int argc, char** argv) {
    checkDebugger();
    nuo::shell::ensureSingleInstance();

    nuo::app::NewAppOptions appOptions;
    appOptions.trayFacility = std::make_unique<nuo::shell::WindowsTrayIcon>();
    auto app = nuo::app::NewApp(std::move(appOptions));

    nuo::shell::WebViewWindowConfig window;
    window.title = nuo::shell::kWindowTitle;
    window.width = 400;
    window.height = 630;
    window.background = RGB(26, 26, 46);
    window.userDataFolder = webViewDataFolder();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--without-webview") == 0) window.withoutWebView = true;
    }

    if (auto err = nuo::shell::runWindowProgram(*app, std::move(window))) {
        std::fputs(("Error: " + err.text() + "\n").c_str(), stderr);
    }
    std::fflush(stderr);
    return 0;
}
