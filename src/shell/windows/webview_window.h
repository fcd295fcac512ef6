#pragma once
// The program's window on Windows: a fixed-size frameless top-level window whose whole content is
// a WebView2 view. The page comes from the embedded file set through the runtime's
// web-resource-requested hook under one fixed virtual origin, never from files on disk; the
// bridge script is added before any document script runs. Only the top document of that origin
// is answered: a web message whose Source is elsewhere, or that arrives while the view shows
// another address, is dropped, and answers and events are posted only while the view's Source
// is the page's.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/native_window.h"
#include "shell/windows/com_object.h"
#include "shell/windows/webview2_api.h"

namespace nuo::shell {

inline constexpr wchar_t kPageOrigin[] = L"https://nuo-vpn.invalid/";
inline constexpr char kPageOriginName[] = "https://nuo-vpn.invalid";  // kPageOrigin as originOf gives it

// What the window needs on Windows besides the options every system shares.
struct WebViewSettings {
    std::filesystem::path runtime;  // the runtime's EmbeddedBrowserWebView.dll; empty: no web view
    std::filesystem::path userDataFolder;
};

class WebViewWindow final : public NativeWindow {
public:
    WebViewWindow(const WindowOptions& options, WebViewSettings settings, PageHost& host);
    ~WebViewWindow() override;
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    Error run() override;
    void quit() override;
    void show() override;
    void hide() override;
    void minimise() override;
    void setAlwaysOnTop(bool on) override;
    void startDrag() override;
    std::string clipboardText() override;
    // Only http and https addresses reach the default browser.
    void openURL(std::string_view url) override;
    // Posts the lines as one web message (a JSON array of strings) to the top document.
    void deliver(const std::vector<std::string>& lines) override;
    void wake() override;

private:
    static LRESULT CALLBACK wndProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    Error createWindow();
    void startWebView();
    void environmentReady(HRESULT hr, wv2::ICoreWebView2Environment* env);
    void controllerReady(HRESULT hr, wv2::ICoreWebView2Controller* controller);
    void serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args);
    void webMessage(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
    bool viewOnPage();
    // Whether the window is shown and has the focus: a hidden or minimised view stops painting
    // (WebView2 throttles it), and the page pauses its endless animations while either is false.
    void activityChanged(bool visible, bool active);
    void fail(std::string text);  // ends the loop; run() returns the error
    void paintFallback();
    void fitWebView();

    WindowOptions options_;
    WebViewSettings settings_;
    PageHost& host_;
    std::string pageOrigin_;  // kPageOriginName, or the development page's origin
    COLORREF background_;
    HBRUSH backgroundBrush_ = nullptr;
    std::atomic<HWND> hwnd_{nullptr};
    Error error_;
    ComPtr<wv2::ICoreWebView2Environment> environment_;
    ComPtr<wv2::ICoreWebView2Controller> controller_;
    ComPtr<wv2::ICoreWebView2> webview_;
    bool viewVisible_ = true;  // what the view was last told; it starts visible
};

// Makes the window. Without an installed runtime it shows one message box that names the runtime
// and fails, so the program ends before anything else starts. `withoutWebView` (tests): the
// window alone, drawn with its fallback.
NativeWindowFactory webViewWindowFactory(std::filesystem::path userDataFolder, bool withoutWebView);

}  // namespace nuo::shell
