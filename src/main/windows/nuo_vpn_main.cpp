// NUO VPN.exe: the Windows program. One instance per machine; the application object runs in
// the WebView2 window and lives on in the notification area when the window is closed.
// Test switch: --without-webview runs the window without its web view (drawn with its fallback).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/app.h"
#include "shell/window_program.h"
#include "shell/windows/single_instance.h"
#include "shell/windows/tray_icon.h"
#include "shell/windows/webview_window.h"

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

    nuo::shell::WindowOptions window;  // title "NUO VPN", 400 x 630 fixed, frameless, background 1A1A2E
    window.platformName = "Windows";
    bool withoutWebView = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--without-webview") == 0) withoutWebView = true;
    }
    // Writes "Error: " and the cause to the error stream when the window cannot run; exit code 0.
    return nuo::shell::runWindowProgram(*app, window, nuo::shell::webViewWindowFactory(webViewDataFolder(), withoutWebView));
}
