/*
 * Hosts one web page in a native window and pumps its messages until the window is destroyed.
 * run() creates the window, then the browser starts through a chain of callbacks, startWebView,
 * environmentReady and controllerReady, each storing the object the next one needs and ending in
 * fail() on error. From then on page messages reach the host through webMessage, lines for the
 * page leave through deliver, and requests under the page's origin are answered by serve. hwnd_ is
 * the shared state: it is null before creation and again from WM_DESTROY, so methods such as
 * show() and wake() load it once and do nothing when it is null.
 */
#include "shell/windows/webview_window.h"

#include <shellapi.h>
#include <objbase.h>
#include <shlwapi.h>

#include "app/json_convert.h"
#include "shell/bridge_script.h"
#include "shell/page_files.h"
#include "shell/page_origin.h"
#include "shell/windows/text.h"
#include "shell/windows/webview2_loader.h"

namespace nuo::shell {

namespace {
constexpr wchar_t kWindowClass[] = L"NUO_VPN_Window";
// WM_APP and above is the range Windows leaves to applications, so this number can't collide with
// a system message. wake() posts it and handle() answers it.
constexpr UINT kWakeMessage = WM_APP + 10;
constexpr wchar_t kMissingRuntimeTitle[] = L"NUO VPN: WebView2 Runtime required";

// Frees a string the runtime allocated for us.
struct TaskString {
    // Passed by address as an out parameter. It may stay null, which CoTaskMemFree accepts; one
    // TaskString can own just one string, since a second write would lose the first.
    LPWSTR p = nullptr;
    ~TaskString() { CoTaskMemFree(p); }
};

// Works without a window too: a null or invalid handle gives 0 and falls back to the system's DPI,
// which createWindow needs to size a window that doesn't exist yet.
UINT windowDpi(HWND hwnd) {
    UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
    return dpi ? dpi : GetDpiForSystem();
}
}  // namespace

// The page's origin is settled once here, from the development page's URL if there is one.
// webMessage and viewOnPage compare against it. background_ has no alpha; controllerReady passes
// that on separately.
WebViewWindow::WebViewWindow(const WindowOptions& options, WebViewSettings settings, PageHost& host)
    : options_(options),
      settings_(std::move(settings)),
      host_(host),
      pageOrigin_(options.devPageURL.empty() ? std::string(kPageOriginName) : originOf(options.devPageURL)),
      background_(RGB(options.background.r, options.background.g, options.background.b)) {}

WebViewWindow::~WebViewWindow() {
    if (backgroundBrush_) DeleteObject(backgroundBrush_);
}

namespace {
// The web view's objects live in a single-threaded apartment on the UI thread.
struct ComApartment {
    // S_FALSE, meaning the thread was already initialised, counts as success and must be balanced
    // too. A failed call must not be, hence the SUCCEEDED test in the destructor.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ~ComApartment() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};
}  // namespace

// The apartment is declared first so that it is left last, after the web view's objects have been
// released at the end of this method.
Error WebViewWindow::run() {
    ComApartment apartment;
    if (FAILED(apartment.hr)) return Error("COM apartment of the window: " + hresultText(apartment.hr));
    if (auto err = createWindow()) return err;
    // An empty runtime path means a window without a web view, which shows what paintFallback
    // draws.
    if (!settings_.runtime.empty()) startWebView();
    // Read only after startWebView, because a failure there has already destroyed the window. The
    // quit message is then waiting in the queue and the loop ends at once.
    HWND hwnd = hwnd_.load();
    if (hwnd) {
        ShowWindow(hwnd, SW_SHOW);
        SetForegroundWindow(hwnd);
    }
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop. The runtime's
    // callbacks also arrive through this loop, so nothing of the page can start before it runs.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // The view goes before its controller is closed, the environment last, and all three while the
    // COM apartment still exists.
    webview_ = {};
    if (controller_) controller_->Close();
    controller_ = {};
    environment_ = {};
    return error_;
}

Error WebViewWindow::createWindow() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    backgroundBrush_ = CreateSolidBrush(background_);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = backgroundBrush_;
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);

    // The sizes in the options are for 96 DPI. At 144 DPI a width of 400 becomes 400 * 144 / 96 =
    // 600 pixels.
    UINT dpi = windowDpi(nullptr);
    int w = MulDiv(options_.width, static_cast<int>(dpi), 96), h = MulDiv(options_.height, static_cast<int>(dpi), 96);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Centres within the work area, which leaves out the taskbar: with a work area from 0 to 1920
    // and a width of 600, x is 660.
    int x = work.left + (work.right - work.left - w) / 2, y = work.top + (work.bottom - work.top - h) / 2;
    // Frameless: no caption and no sizing border; the page draws its own title bar. The system
    // menu and minimise box keep Alt+F4 and the taskbar's minimise and restore.
    // Frameless unless asked otherwise; never resizable.
    DWORD style = options_.frameless ? (WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX) : (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
    // `this` travels as the creation parameter and is picked up in WM_NCCREATE. The style lacks
    // WS_VISIBLE, so the window stays hidden until run() shows it.
    HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, widen(options_.title).c_str(), style,
                                x, y, w, h, nullptr, nullptr, inst, this);
    if (!hwnd) return Error("create window: error " + std::to_string(GetLastError()));
    hwnd_ = hwnd;
    return {};
}

LRESULT CALLBACK WebViewWindow::wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<WebViewWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Set here and not only after CreateWindowExW returns, because handle() reads hwnd_ for
        // the messages sent during creation.
        self->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<WebViewWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages can arrive before WM_NCCREATE has stored the pointer; they get the default
    // treatment.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
}

LRESULT WebViewWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
    HWND hwnd = hwnd_.load();
    switch (msg) {
    case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        UINT dpi = windowDpi(hwnd);
        POINT size{MulDiv(options_.width, static_cast<int>(dpi), 96), MulDiv(options_.height, static_cast<int>(dpi), 96)};
        // Equal minimum and maximum fix the size. It is computed on each request, so it follows
        // the window's current DPI.
        mm->ptMinTrackSize = size;
        mm->ptMaxTrackSize = size;
        return 0;
    }
    case WM_DPICHANGED: {
        // The system suggests a rectangle already scaled for the new DPI. Taking it changes the
        // size, and the resulting WM_SIZE refits the web view.
        auto* r = reinterpret_cast<RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        fitWebView();
        if (wp == SIZE_MINIMIZED) activityChanged(false, false);
        else if (wp == SIZE_RESTORED) activityChanged(IsWindowVisible(hwnd) != FALSE, GetActiveWindow() == hwnd);
        return 0;
    case WM_SHOWWINDOW:
        // This message comes before the visibility changes, so wp tells the coming state where
        // IsWindowVisible would still give the old one.
        activityChanged(wp != FALSE && !IsIconic(hwnd), wp != FALSE && GetActiveWindow() == hwnd);
        break;
    case WM_ACTIVATE: {
        const bool visible = IsWindowVisible(hwnd) && !IsIconic(hwnd);
        // The high word of wp is nonzero while the window is minimised; such an activation doesn't
        // count as active.
        activityChanged(visible, visible && LOWORD(wp) != WA_INACTIVE && HIWORD(wp) == 0);
        break;
    }
    case WM_PAINT:
        paintFallback();
        return 0;
    case WM_CLOSE:
        // True from the host means the window stays, for instance when it has dealt with the
        // request in its own way.
        if (host_.closeRequested()) return 0;
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        // Cleared before the quit message is posted, so that later calls to wake(), show() or
        // quit() find no window and do nothing.
        hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
    case kWakeMessage:
        host_.runUiTasks();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// What the window shows while it has no page: the background, the emblem and the name.
void WebViewWindow::paintFallback() {
    HWND hwnd = hwnd_.load();
    PAINTSTRUCT ps;
    // BeginPaint also marks the area as painted; without it WM_PAINT would keep coming.
    HDC dc = BeginPaint(hwnd, &ps);
    RECT rc;
    GetClientRect(hwnd, &rc);
    FillRect(dc, &rc, backgroundBrush_);
    int dpi = static_cast<int>(windowDpi(hwnd));
    int iconSize = MulDiv(96, dpi, 96);
    HICON icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, iconSize, iconSize, LR_DEFAULTCOLOR));
    // The icon's lower edge sits on the vertical middle. At 96 DPI and a height of 600, cy is 300
    // - 96 = 204, the icon ends at 300 and the text starts at 316.
    int cx = (rc.right - iconSize) / 2, cy = rc.bottom / 2 - iconSize;
    if (icon) {
        DrawIconEx(dc, cx, cy, icon, iconSize, iconSize, 0, nullptr, DI_NORMAL);
        DestroyIcon(icon);
    }
    // A negative height asks for the height of the characters, not of the whole line cell.
    HFONT font = CreateFontW(-MulDiv(20, dpi, 96), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    HGDIOBJ old = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xe0, 0xe0, 0xe0));
    RECT text{0, cy + iconSize + MulDiv(16, dpi, 96), rc.right, rc.bottom};
    DrawTextW(dc, widen(options_.title).c_str(), -1, &text, DT_CENTER | DT_TOP | DT_SINGLELINE);
    // A font still selected into a device context must not be deleted, so the old one goes back
    // first.
    SelectObject(dc, old);
    DeleteObject(font);
    EndPaint(hwnd, &ps);
}

void WebViewWindow::fitWebView() {
    HWND hwnd = hwnd_.load();
    // Sizes that arrive before the controller exists are skipped; controllerReady calls this again
    // to catch up.
    if (!controller_ || !hwnd) return;
    RECT rc;
    GetClientRect(hwnd, &rc);
    controller_->put_Bounds(rc);
}

void WebViewWindow::startWebView() {
    std::error_code ec;
    std::filesystem::create_directories(settings_.userDataFolder, ec);
    // Only failures of the call itself are returned here. Later ones reach environmentReady, whose
    // callback holds `this`, so the window object must outlive the start-up.
    auto err = createWebView2Environment(settings_.runtime, settings_.userDataFolder,
                                         [this](HRESULT hr, wv2::ICoreWebView2Environment* env) { environmentReady(hr, env); });
    if (err) fail(err.text());
}

void WebViewWindow::environmentReady(HRESULT hr, wv2::ICoreWebView2Environment* env) {
    if (FAILED(hr) || !env) return fail("create WebView2 environment: " + hresultText(hr));
    // Kept beyond this callback because serve() needs the environment to build its responses.
    environment_ = ComPtr<wv2::ICoreWebView2Environment>::retain(env);
    auto done = Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                        wv2::ICoreWebView2Controller*>::make([this](HRESULT r, wv2::ICoreWebView2Controller* c) {
        controllerReady(r, c);
        return S_OK;
    });
    hr = env->CreateCoreWebView2Controller(hwnd_.load(), done.get());
    if (FAILED(hr)) fail("create WebView2 controller: " + hresultText(hr));
}

void WebViewWindow::controllerReady(HRESULT hr, wv2::ICoreWebView2Controller* controller) {
    if (FAILED(hr) || !controller) return fail("create WebView2 controller: " + hresultText(hr));
    controller_ = ComPtr<wv2::ICoreWebView2Controller>::retain(controller);
    // An optional interface: a runtime without it keeps its default background, and start-up goes
    // on.
    if (auto c2 = controller_.query<wv2::ICoreWebView2Controller2>()) {
        c2->put_DefaultBackgroundColor({options_.background.a, options_.background.r, options_.background.g, options_.background.b});
    }
    controller_->get_CoreWebView2(webview_.put());
    if (!webview_) return fail("WebView2 controller has no view");
    fitWebView();
    controller_->put_IsVisible(TRUE);

    // The runtime adds the script to every document, frames too; it acts in the page's top document only.
    std::string bridge = bridgeScript("(text) => window.chrome.webview.postMessage(text)", options_.platformName,
                                      pageOrigin_,
                                      "(deliver) => window.chrome.webview.addEventListener(\"message\", (e) => deliver(e.data))");
    // Must come before Navigate, since the script is added only to documents created after the
    // registration.
    webview_->AddScriptToExecuteOnDocumentCreated(widen(bridge).c_str(), nullptr);
    wv2::EventToken token{};
    auto onMessage = Handler<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                             wv2::ICoreWebView2WebMessageReceivedEventArgs*>::make(
        [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
            webMessage(args);
            return S_OK;
        });
    webview_->add_WebMessageReceived(onMessage.get(), &token);

    std::wstring filter = std::wstring(kPageOrigin) + L"*";
    // Without a matching filter the runtime raises no resource event, and serve() would not be
    // called. Both are in place before the first navigation.
    webview_->AddWebResourceRequestedFilter(filter.c_str(), wv2::kResourceContextAll);
    auto onResource = Handler<wv2::ICoreWebView2WebResourceRequestedEventHandler, wv2::ICoreWebView2*,
                              wv2::ICoreWebView2WebResourceRequestedEventArgs*>::make(
        [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve(args);
            return S_OK;
        });
    webview_->add_WebResourceRequested(onResource.get(), &token);
    if (!options_.devPageURL.empty()) webview_->Navigate(widen(options_.devPageURL).c_str());
    else webview_->Navigate((std::wstring(kPageOrigin) + L"index.html").c_str());
}

// The message's Source is the address of the document that sent it; unless that and the view's
// own address are the page's, the message is dropped: it never reaches the dispatcher and is never
// answered.
void WebViewWindow::webMessage(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    TaskString source;
    if (FAILED(args->get_Source(&source.p)) || !source.p) return;
    if (!isPageOrigin(narrow(source.p), pageOrigin_) || !viewOnPage()) return;
    // Reading the message as a string fails when the page posted something else, such as an
    // object; the host is told of that separately.
    TaskString s;
    if (SUCCEEDED(args->TryGetWebMessageAsString(&s.p)) && s.p) host_.pageMessage(narrow(s.p));
    else host_.pageMessageNotText();
}

bool WebViewWindow::viewOnPage() {
    // Also covers the time before the view exists and after run() has released it, so callers may
    // use webview_ once this returns true.
    if (!webview_) return false;
    TaskString source;
    if (FAILED(webview_->get_Source(&source.p)) || !source.p) return false;
    return isPageOrigin(narrow(source.p), pageOrigin_);
}

void WebViewWindow::activityChanged(bool visible, bool active) {
    if (!controller_) return;
    // Every activation comes here: the view and its processes hear only of a change of visibility.
    if (visible != viewVisible_) {
        viewVisible_ = visible;
        controller_->put_IsVisible(visible ? TRUE : FALSE);
        // Hidden, its processes give back what they can (a runtime older than 114 has no such target).
        if (auto target = webview_.query<wv2::ICoreWebView2_19>())
            target->put_MemoryUsageTargetLevel(visible ? wv2::kMemoryUsageTargetNormal : wv2::kMemoryUsageTargetLow);
    }
    // Sent even when visibility is unchanged: when the user switches to another window that leaves
    // this one in view, visible stays true and only active turns false.
    if (viewOnPage()) webview_->ExecuteScript(widen(pageActivityScript(active, pageOrigin_)).c_str(), nullptr);
}

// Answers a request under the page's origin from the embedded files; anything else is a 404.
void WebViewWindow::serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<wv2::ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    TaskString uri;
    request->get_Uri(&uri.p);
    std::wstring_view u = uri.p ? uri.p : L"";
    std::wstring_view origin = kPageOrigin;
    // Returning without a response leaves the request to the runtime's normal handling.
    if (u.substr(0, origin.size()) != origin) return;
    // The origin ends in a slash, and size() - 1 keeps it as the start of the path: with an origin
    // of 12 characters the path begins at index 11, as in "/index.html".
    std::optional<PageFile> file = findPageFile(embeddedPage(), narrow(u.substr(origin.size() - 1)));
    ComPtr<IStream> body;
    std::wstring headers;
    int status = 404;
    const wchar_t* reason = L"Not Found";
    if (file) {
        *body.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(file->bytes.data()), static_cast<UINT>(file->bytes.size()));
        headers = L"Content-Type: " + widen(file->mime);
        status = 200;
        reason = L"OK";
    }
    ComPtr<wv2::ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), status, reason, headers.c_str(), response.put())))
        args->put_Response(response.get());
}

void WebViewWindow::fail(std::string text) {
    // The first error is kept, as later ones may only follow from it. It is stored before the
    // window is destroyed, because that ends the loop and run() returns it.
    if (!error_) error_ = Error(std::move(text));
    if (HWND hwnd = hwnd_.load()) DestroyWindow(hwnd);
}

void WebViewWindow::quit() {
    // Destroys the window directly, without WM_CLOSE, so the host's closeRequested() is not asked.
    if (HWND hwnd = hwnd_.load()) DestroyWindow(hwnd);
}

void WebViewWindow::show() {
    HWND hwnd = hwnd_.load();
    if (!hwnd) return;
    // SW_SHOW would leave a minimised window minimised.
    ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(hwnd);
}

void WebViewWindow::hide() {
    if (HWND hwnd = hwnd_.load()) ShowWindow(hwnd, SW_HIDE);
}

void WebViewWindow::minimise() {
    if (HWND hwnd = hwnd_.load()) ShowWindow(hwnd, SW_MINIMIZE);
}

void WebViewWindow::setAlwaysOnTop(bool on) {
    if (HWND hwnd = hwnd_.load())
        SetWindowPos(hwnd, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// Hands the pressed button over to the system's window move, as a press on a caption would.
void WebViewWindow::startDrag() {
    HWND hwnd = hwnd_.load();
    if (!hwnd) return;
    // The page's press may have captured the mouse; the system's move needs it free.
    ReleaseCapture();
    // Returns only when the move has ended. The system runs its own message loop meanwhile, so
    // other handlers of this window can run before this call is over.
    SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

std::string WebViewWindow::clipboardText() {
    std::string out;
    if (!OpenClipboard(hwnd_.load())) return out;
    // The handle belongs to the clipboard: it is unlocked but never freed here, and the text is
    // copied before the clipboard closes. Failure at any step gives an empty string.
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
            out = narrow(text);
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return out;
}

void WebViewWindow::openURL(std::string_view url) {
    // Whatever else the shell would open (files, programs, other schemes) is never started here.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
    ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// A web message goes to the document the view shows when it is posted, and the runtime drops it
// when the view navigates first; nothing is posted while that document is not the page.
void WebViewWindow::deliver(const std::vector<std::string>& lines) {
    if (!viewOnPage()) return;
    // All lines travel as one JSON array, so "a" and "b" become ["a","b"]. Invalid UTF-8 is
    // replaced in the output; the default handler would throw.
    std::string json = app::Json(lines).dump(-1, ' ', false, app::Json::error_handler_t::replace);
    webview_->PostWebMessageAsJson(widen(json).c_str());
}

void WebViewWindow::wake() {
    // Posting doesn't wait, and works from any thread; the tasks then run on the window's thread.
    // The null test matters, because a post to a null handle would go to the calling thread's own
    // queue.
    if (HWND hwnd = hwnd_.load()) PostMessageW(hwnd, kWakeMessage, 0, 0);
}

NativeWindowFactory webViewWindowFactory(std::filesystem::path userDataFolder, bool withoutWebView) {
    return [userDataFolder = std::move(userDataFolder), withoutWebView](
               const WindowOptions& options, PageHost& host) -> Result<std::unique_ptr<NativeWindow>> {
        // The runtime path starts empty and stays so for withoutWebView, which is how run() knows
        // not to start the browser.
        WebViewSettings settings{{}, userDataFolder};
        if (!withoutWebView) {
            auto runtime = findWebView2Runtime();
            if (!runtime) {
                // The title must not be the window's: a second start looks the window up by title.
                MessageBoxW(nullptr, kMissingRuntimeMessage, kMissingRuntimeTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
                return fail(kMissingRuntimeError);
            }
            settings.runtime = *runtime;
        }
        return std::unique_ptr<NativeWindow>(std::make_unique<WebViewWindow>(options, std::move(settings), host));
    };
}

}  // namespace nuo::shell
