// Stands in for the WebView2 runtime's EmbeddedBrowserWebView.dll: exports the creation function
// and reads the options the way the runtime does. By default it records the call and answers the
// handler with a failure the loader's test recognises. After FakeRuntimeProvideViews(TRUE) it
// makes an environment, a controller and a view of its own instead: the view keeps its address
// (Navigate, or FakeRuntimeNavigate as if the page had moved it), hands a web message from any
// document to the program's handler (FakeRuntimePostFromPage) and logs what the program asks of it.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/windows/com_object.h"
#include "shell/windows/webview2_api.h"

using namespace nuo::shell::wv2;

namespace {

// The last creation call as one line of text, written whether or not views are provided.
std::wstring lastCall;
bool provideViews = false;
std::wstring log;  // one line per call: "Navigate <uri>", "PostWebMessageAsJson <json>", ...

// Each entry ends with a newline, so a test can search for a whole line and not match the start of
// a longer one.
void note(const std::wstring& line) {
    log += line + L"\n";
}

// Strings returned through COM out parameters belong to the caller, who frees them with
// CoTaskMemFree; hence this allocator and not new. The size includes the terminator: with Windows'
// two-byte wchar_t, "abc" takes (3 + 1) * 2 = 8 bytes. Returns null when the allocation fails.
wchar_t* taskMemCopy(const std::wstring& s) {
    size_t bytes = (s.size() + 1) * sizeof(wchar_t);
    auto* out = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (out) memcpy(out, s.c_str(), bytes);
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// IUnknown: the shell's own, which subclasses extend with answers().
template <class I>
using Object = nuo::shell::ComObject<I>;

// For the add_ methods of events that this runtime never raises. Because of `override`, the slot
// comes from the interface declaration, so the order of these lines does not matter, and a name or
// signature that differs from the declaration fails to compile.
#define FAKE_STUB(name)                                     \
    HRESULT STDMETHODCALLTYPE name(void*, void*) override { \
        return E_NOTIMPL;                                   \
    }
// Pastes the number into the name: FAKE_UNUSED(61) defines unusedSlot61.
#define FAKE_UNUSED(slot)                                   \
    HRESULT STDMETHODCALLTYPE unusedSlot##slot() override { \
        return E_NOTIMPL;                                   \
    }
// Reports success and changes nothing; the token is not looked at.
#define FAKE_REMOVE(name)                                 \
    HRESULT STDMETHODCALLTYPE name(EventToken) override { \
        return S_OK;                                      \
    }

// The argument object of one web message. It keeps its own copies of both strings, so the caller's
// buffers need not outlive the constructor.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::wstring source, std::wstring text)
        : source_(std::move(source)), text_(std::move(text)) {}
    // Every call allocates a new copy, which the caller has to free.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        *source = taskMemCopy(source_);
        return S_OK;
    }
    // Only the string form of a message is offered; a program that asked for JSON would get an
    // error here.
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
        *text = taskMemCopy(text_);
        return S_OK;
    }

private:
    std::wstring source_, text_;
};

// The view of a runtime that has the memory target (the 19th version).
class WebView final : public Object<ICoreWebView2_19> {
public:
    // The address get_Source reports. Navigate and FakeRuntimeNavigate both change it, but only
    // Navigate leaves a line in the log.
    std::wstring source = L"about:blank";
    // Holds a reference of its own, taken in add_WebMessageReceived. Null until the program
    // registers a handler, and FakeRuntimePostFromPage returns FALSE until then.
    ICoreWebView2WebMessageReceivedEventHandler* onMessage = nullptr;

    ~WebView() override {
        if (onMessage) onMessage->Release();
    }
    // Claims the first and the 19th version only. The ones between exist here just as failing
    // placeholders, so a request for one of their ids is refused.
    bool answers(REFIID riid) override {
        return IsEqualIID(riid, ICoreWebView2::kIID) || IsEqualIID(riid, ICoreWebView2_19::kIID);
    }

    HRESULT STDMETHODCALLTYPE get_Settings(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        *uri = taskMemCopy(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        // The move takes effect at once and raises no navigation event: the add_ methods for those
        // events fail, so no handler is ever held.
        source = uri;
        note(L"Navigate " + source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
    FAKE_STUB(add_NavigationStarting)
    FAKE_REMOVE(remove_NavigationStarting)
    FAKE_STUB(add_ContentLoading)
    FAKE_REMOVE(remove_ContentLoading)
    FAKE_STUB(add_SourceChanged)
    FAKE_REMOVE(remove_SourceChanged)
    FAKE_STUB(add_HistoryChanged)
    FAKE_REMOVE(remove_HistoryChanged)
    FAKE_STUB(add_NavigationCompleted)
    FAKE_REMOVE(remove_NavigationCompleted)
    FAKE_STUB(add_FrameNavigationStarting)
    FAKE_REMOVE(remove_FrameNavigationStarting)
    FAKE_STUB(add_FrameNavigationCompleted)
    FAKE_REMOVE(remove_FrameNavigationCompleted)
    FAKE_STUB(add_ScriptDialogOpening)
    FAKE_REMOVE(remove_ScriptDialogOpening)
    FAKE_STUB(add_PermissionRequested)
    FAKE_REMOVE(remove_PermissionRequested)
    FAKE_STUB(add_ProcessFailed)
    FAKE_REMOVE(remove_ProcessFailed)
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown*) override {
        // The script is logged, not run, and the completion handler in the second parameter is
        // never called. ExecuteScript below works the same way.
        note(L"AddScriptToExecuteOnDocumentCreated " + std::wstring(script));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown*) override {
        note(L"ExecuteScript " + std::wstring(script));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        // Nothing receives the message; the log line is the only trace of what the program sent to
        // its page.
        note(L"PostWebMessageAsJson " + std::wstring(json));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        note(L"PostWebMessageAsString " + std::wstring(text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventToken* token) override {
        // One handler at a time: a new registration gives up the reference to the previous one.
        // The AddRef keeps the new handler alive after the program releases its own reference.
        if (onMessage) onMessage->Release();
        onMessage = handler;
        handler->AddRef();
        // The two registrations that succeed hand out different tokens, 1 here and 2 for resource
        // requests.
        token->value = 1;
        return S_OK;
    }
    FAKE_REMOVE(remove_WebMessageReceived)
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    FAKE_STUB(add_NewWindowRequested)
    FAKE_REMOVE(remove_NewWindowRequested)
    FAKE_STUB(add_DocumentTitleChanged)
    FAKE_REMOVE(remove_DocumentTitleChanged)
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
    FAKE_STUB(add_ContainsFullScreenElementChanged)
    FAKE_REMOVE(remove_ContainsFullScreenElementChanged)
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
    // Registration succeeds so that the program's setup can go on, but the handler is neither kept
    // nor called: this view never asks for a resource.
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                       EventToken* token) override {
        token->value = 2;
        return S_OK;
    }
    FAKE_REMOVE(remove_WebResourceRequested)
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, ResourceContext) override {
        // Logs the address pattern alone; the resource context is left out.
        note(L"AddWebResourceRequestedFilter " + std::wstring(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, ResourceContext) override {
        return E_NOTIMPL;
    }
    FAKE_STUB(add_WindowCloseRequested)
    FAKE_REMOVE(remove_WindowCloseRequested)
    // The second to the 18th version's methods: the program calls none.
    FAKE_UNUSED(61) FAKE_UNUSED(62) FAKE_UNUSED(63) FAKE_UNUSED(64) FAKE_UNUSED(65) FAKE_UNUSED(66) FAKE_UNUSED(67) FAKE_UNUSED(68)
    FAKE_UNUSED(69) FAKE_UNUSED(70) FAKE_UNUSED(71) FAKE_UNUSED(72) FAKE_UNUSED(73) FAKE_UNUSED(74) FAKE_UNUSED(75) FAKE_UNUSED(76)
    FAKE_UNUSED(77) FAKE_UNUSED(78) FAKE_UNUSED(79) FAKE_UNUSED(80) FAKE_UNUSED(81) FAKE_UNUSED(82) FAKE_UNUSED(83) FAKE_UNUSED(84)
    FAKE_UNUSED(85) FAKE_UNUSED(86) FAKE_UNUSED(87) FAKE_UNUSED(88) FAKE_UNUSED(89) FAKE_UNUSED(90) FAKE_UNUSED(91) FAKE_UNUSED(92)
    FAKE_UNUSED(93) FAKE_UNUSED(94) FAKE_UNUSED(95) FAKE_UNUSED(96) FAKE_UNUSED(97) FAKE_UNUSED(98) FAKE_UNUSED(99) FAKE_UNUSED(100)
    FAKE_UNUSED(101) FAKE_UNUSED(102) FAKE_UNUSED(103) FAKE_UNUSED(104) FAKE_UNUSED(105) FAKE_UNUSED(106) FAKE_UNUSED(107) FAKE_UNUSED(108)
    FAKE_UNUSED(109) FAKE_UNUSED(110) FAKE_UNUSED(111) FAKE_UNUSED(112) FAKE_UNUSED(113) FAKE_UNUSED(114) FAKE_UNUSED(115) FAKE_UNUSED(116)
    FAKE_UNUSED(117) FAKE_UNUSED(118)
    HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(MemoryUsageTargetLevel*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level) override {
        // Logged as the number of the enum value, so tests compare digits and not names.
        note(L"put_MemoryUsageTargetLevel " + std::to_wstring(static_cast<int>(level)));
        return S_OK;
    }
};

// Does not own the view: Controller sets it when it is built and clears it when it is destroyed.
// The exported functions use it to reach a view they were never handed.
WebView* currentView = nullptr;  // the last view made, while its controller lives

// Owns one reference to its view from construction to destruction. It logs changes of visibility
// and takes bounds and background colour without a trace, so those calls leave nothing in the log.
class Controller final : public Object<ICoreWebView2Controller2> {
public:
    // The new view starts with one reference, which view_ takes over, so there is no AddRef here.
    Controller() : view_(new WebView()) { currentView = view_; }
    ~Controller() override {
        // With two controllers, currentView belongs to the newer one. Destroying the older must
        // leave it alone, hence the comparison.
        if (currentView == view_) currentView = nullptr;
        view_->Release();
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        // BOOL is an integer and any nonzero value means true, so it is reduced to 1 or 0 for a
        // predictable log line.
        note(L"put_IsVisible " + std::to_wstring(visible ? 1 : 0));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
    FAKE_STUB(add_ZoomFactorChanged)
    FAKE_REMOVE(remove_ZoomFactorChanged)
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return E_NOTIMPL; }
    FAKE_STUB(add_MoveFocusRequested)
    FAKE_REMOVE(remove_MoveFocusRequested)
    FAKE_STUB(add_GotFocus)
    FAKE_REMOVE(remove_GotFocus)
    FAKE_STUB(add_LostFocus)
    FAKE_REMOVE(remove_LostFocus)
    FAKE_STUB(add_AcceleratorKeyPressed)
    FAKE_REMOVE(remove_AcceleratorKeyPressed)
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
    // Only reports success: the view stays reachable through currentView until the controller's
    // last reference is released.
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
        *webview = view_;
        // The caller gets a reference of its own and has to release it. It may keep the view alive
        // beyond the controller, though currentView no longer points to it then.
        view_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color) override { return S_OK; }

protected:
    // Both versions of the controller interface lead to this one object, since the second extends
    // the first.
    bool answers(REFIID riid) override {
        return IsEqualIID(riid, ICoreWebView2Controller::kIID) ||
               IsEqualIID(riid, ICoreWebView2Controller2::kIID);
    }

private:
    WebView* view_;
};

// Its one working method makes controllers; the others fail, including the one that would build a
// resource response.
class Environment final : public Object<ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        auto* controller = new Controller();
        // The handler runs before this method returns, nested in the program's own call. It must
        // take a reference to keep the controller: the Release below drops the one from `new`, and
        // without another the controller and its view are destroyed right there.
        handler->Invoke(S_OK, controller);
        controller->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                        ICoreWebView2WebResourceResponse**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
    FAKE_STUB(add_NewBrowserVersionAvailable)
    FAKE_REMOVE(remove_NewBrowserVersionAvailable)
};

#pragma GCC diagnostic pop

}  // namespace

// extern "C" keeps the exported name unmangled, so that it can be found by name in the DLL. The
// options are read and recorded first; then the result goes to the handler, a cancelled error by
// default or a new environment once views are provided.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL checkRunningInstance, int runtimeType, LPCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    // Start values for options that are missing or whose getters set nothing. Freeing a null
    // pointer is harmless, and because sso starts as TRUE, sso=0 in the record can only have come
    // from the options object.
    LPWSTR target = nullptr;
    LPWSTR args = nullptr;
    BOOL sso = TRUE;
    if (options) {
        options->get_AdditionalBrowserArguments(&args);
        options->get_TargetCompatibleBrowserVersion(&target);
        options->get_AllowSingleSignOnUsingOSPrimaryAccount(&sso);
    }
    wchar_t buf[1024];
    // Null strings are printed as empty, since %ls needs a valid pointer. With check TRUE, type 0,
    // folder D:\x and no options the record is: check=1 type=0 folder=D:\x target= sso=1 args=
    swprintf(buf, 1024, L"check=%d type=%d folder=%ls target=%ls sso=%d args=%ls", checkRunningInstance ? 1 : 0,
             runtimeType, userDataFolder ? userDataFolder : L"", target ? target : L"", sso ? 1 : 0, args ? args : L"");
    CoTaskMemFree(target);
    CoTaskMemFree(args);
    // Recorded before the handler is looked at, so a call without one still leaves its record.
    lastCall = buf;
    if (!done) return S_OK;
    if (!provideViews) {
        // The call itself returns S_OK and the failure travels through the handler.
        // ERROR_CANCELLED is 1223, which makes the HRESULT 0x800704C7.
        done->Invoke(HRESULT_FROM_WIN32(ERROR_CANCELLED), nullptr);
        return S_OK;
    }
    auto* env = new Environment();
    // As with the controller, the handler must take its own reference during this call if it wants
    // to keep the environment.
    done->Invoke(S_OK, env);
    env->Release();
    return S_OK;
}

extern "C" __declspec(dllexport) const wchar_t* FakeRuntimeLastCall() {
    // Points into lastCall, so a caller should copy the text before the next creation call
    // replaces it.
    return lastCall.c_str();
}

// The calls below come on the thread of the program's window, as the runtime's own events do.
extern "C" __declspec(dllexport) void FakeRuntimeProvideViews(BOOL on) {
    // Read at each creation call: switching it affects later environments and leaves existing
    // views as they are.
    provideViews = on != FALSE;
}

extern "C" __declspec(dllexport) const wchar_t* FakeRuntimeLog() {
    // Valid until the next logged call or FakeRuntimeClearLog changes the string.
    return log.c_str();
}

extern "C" __declspec(dllexport) void FakeRuntimeClearLog() {
    log.clear();
}

// The view's document moves to `uri` (a navigation the program did not ask for). FALSE without a view.
extern "C" __declspec(dllexport) BOOL FakeRuntimeNavigate(LPCWSTR uri) {
    if (!currentView) return FALSE;
    // Not logged, so a Navigate line in the log always stands for a request by the program.
    currentView->source = uri;
    return TRUE;
}

// A document at `source` posts `text` through window.chrome.webview.postMessage; FALSE while the
// program has no handler for web messages.
extern "C" __declspec(dllexport) BOOL FakeRuntimePostFromPage(LPCWSTR source, LPCWSTR text) {
    if (!currentView || !currentView->onMessage) return FALSE;
    // The sender's address is given separately and need not equal the view's current one, so a
    // test can post as a document from somewhere else.
    auto* args = new MessageArgs(source, text);
    // Runs the program's handler before returning. Its result is ignored: TRUE means that the
    // handler was called, not that it accepted the message.
    currentView->onMessage->Invoke(currentView, args);
    args->Release();
    return TRUE;
}
