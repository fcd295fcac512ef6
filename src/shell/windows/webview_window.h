#pragma once
// The program's window on Windows: a fixed-size frameless top-level window whose whole content is
// a WebView2 view. The page comes from the embedded file set through the runtime's
// web-resource-requested hook under one fixed virtual origin, never from files on disk; the
// bridge script is added before any document script runs.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/windows/com_object.h"
#include "shell/windows/webview2_api.h"

namespace nuo::shell {

inline constexpr wchar_t kPageOrigin[] = L"https://nuo-vpn.invalid/";

struct PageFile {
    std::string_view body;
    std::string_view mimeType;
};

struct WebViewWindowConfig {
    std::wstring title = L"NUO VPN";
    int width = 400, height = 630;  // page pixels; also the minimum and maximum size
    COLORREF background = RGB(26, 26, 46);
    // A file of the page by its path below the page root ("index.html", "assets/x.js").
    std::function<std::optional<PageFile>(std::string_view path)> page;
    std::string bridgeScript;  // runs in every document before the page's own scripts
    std::filesystem::path userDataFolder;
    bool withoutWebView = false;  // tests: the window alone, drawn with its fallback
};

// What the window reports, always on its UI thread.
struct WebViewWindowEvents {
    std::function<void(std::string_view text)> pageMessage;
    std::function<void()> pageMessageNotText;
    std::function<bool()> closeRequested;  // true keeps the window open
    std::function<void()> runUiTasks;      // woken by wake()
    std::function<void()> started;         // the window exists; its loop starts next
};

class WebViewWindow {
public:
    WebViewWindow(WebViewWindowConfig config, WebViewWindowEvents events);
    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Shows the window and runs its message loop until quit(). Without an installed runtime it
    // shows one message box naming the runtime and returns an error at once.
    Error run();
    void quit();
    void show();
    void hide();
    void minimise();
    void setAlwaysOnTop(bool on);
    void startDrag();
    std::string clipboardText();
    // Only http and https addresses reach the default browser.
    void openURL(std::string_view url);
    void evaluateScript(const std::string& script);
    void wake();  // any thread

private:
    static LRESULT CALLBACK wndProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    Error createWindow();
    void startWebView(const std::filesystem::path& runtime);
    void environmentReady(HRESULT hr, wv2::ICoreWebView2Environment* env);
    void controllerReady(HRESULT hr, wv2::ICoreWebView2Controller* controller);
    void serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args);
    void fail(std::string text);  // ends the loop; run() returns the error
    void paintFallback();
    void fitWebView();

    WebViewWindowConfig config_;
    WebViewWindowEvents events_;
    std::atomic<HWND> hwnd_{nullptr};
    HBRUSH background_ = nullptr;
    Error error_;
    ComPtr<wv2::ICoreWebView2Environment> environment_;
    ComPtr<wv2::ICoreWebView2Controller> controller_;
    ComPtr<wv2::ICoreWebView2> webview_;
};

}  // namespace nuo::shell
