/*
 * Lets C++ code call the browser runtime through abstract classes whose virtual functions line up
 * with the runtime's tables. Start-up is a chain of callbacks: the exported creation function
 * yields an environment, the environment a controller, and the controller the view that navigates,
 * exchanges messages and reports resource requests. Slots count from 0 with IUnknown in 0 to 2, so
 * an interface's own first method sits in slot 3. Adding, removing or reordering a virtual method
 * redirects the later calls without a compile error. The kIID constants are static and take no
 * slot.
 */
#pragma once
// The part of WebView2's COM interface this program uses, declared here because the SDK is not
// part of our toolchain. Every interface keeps the vtable of the published one: the methods we
// call sit in their slots, and the ones we never call are still declared (by their own names, so
// the slot test can name them) to keep the later slots where the runtime expects them.
#include <windows.h>
#include <objidl.h>

// COM interfaces have no destructor in their vtable (Release ends an object), so they cannot
// have a virtual one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace nuo::shell::wv2 {

// The typed add_ methods hand one back and the matching remove_ method takes it by value, so it
// must stay exactly eight bytes wide.
struct EventToken {
    __int64 value;
};

struct Color {  // the runtime's colour: alpha first
    // Brace initialisation follows this order: the window's default Rgba{26, 26, 46, 255} becomes
    // Color{255, 26, 26, 46}. Bytes copied across in their old order would give an alpha of 26.
    BYTE a, r, g, b;
};

enum ResourceContext : int { kResourceContextAll = 0 };

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;

// For events this program does not subscribe to: two pointers stand for the handler and the
// token's address. To use one, replace the stub in place with the typed signature, as
// add_WebMessageReceived has, so that the order stays the same.
#define NUO_WV2_STUB(name) virtual HRESULT STDMETHODCALLTYPE name(void*, void*) = 0
#define NUO_WV2_REMOVE(name) virtual HRESULT STDMETHODCALLTYPE name(EventToken) = 0

// Its Invoke is the runtime's answer to environment creation. Check result first: on failure there
// is no environment to use. The pointer is borrowed for the call, so code that keeps it must add a
// reference, as ComPtr::retain does.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    static constexpr GUID kIID{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

// The second link of the start-up chain, with the same borrowing rule. The controller must be held
// on to, since the view goes away with it.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    static constexpr GUID kIID{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

// Passed to the runtime's creation function: the runtime reads its settings through it.
struct ICoreWebView2EnvironmentOptions : IUnknown {
    static constexpr GUID kIID{0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
    // Here the program is the callee: the runtime takes ownership of a returned string and frees
    // it with CoTaskMemFree, so a getter has to return a CoTaskMemAlloc copy and never a literal.
    virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

struct ICoreWebView2Environment : IUnknown {
    static constexpr GUID kIID{0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
    // Returns before the controller exists; the result comes through handler, which needs a
    // running message loop on the calling thread.
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    // The object made here is what a resource handler passes to put_Response; the caller owns the
    // reference returned through response.
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase,
                                                                LPCWSTR headers,
                                                                ICoreWebView2WebResourceResponse** response) = 0;
    // Strings the runtime hands out through LPWSTR*, here and in the later interfaces, belong to
    // the caller, who frees them with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
    NUO_WV2_STUB(add_NewBrowserVersionAvailable);
    NUO_WV2_REMOVE(remove_NewBrowserVersionAvailable);
};

// Ties the view to a host window: its place, visibility, focus and lifetime. Its own slots run
// from 3 to 25.
struct ICoreWebView2Controller : IUnknown {
    static constexpr GUID kIID{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
    NUO_WV2_STUB(add_ZoomFactorChanged);
    NUO_WV2_REMOVE(remove_ZoomFactorChanged);
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
    NUO_WV2_STUB(add_MoveFocusRequested);
    NUO_WV2_REMOVE(remove_MoveFocusRequested);
    NUO_WV2_STUB(add_GotFocus);
    NUO_WV2_REMOVE(remove_GotFocus);
    NUO_WV2_STUB(add_LostFocus);
    NUO_WV2_REMOVE(remove_LostFocus);
    NUO_WV2_STUB(add_AcceleratorKeyPressed);
    NUO_WV2_REMOVE(remove_AcceleratorKeyPressed);
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    // Shuts the view down; it cannot be used afterwards, so this belongs at the end of the
    // window's life.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // The last slot, 25. ICoreWebView2Controller2 adds its methods at 26 and 27, so a method
    // missing above would shift those too.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// The controller's second version: the colour shown before the page paints.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
    // Reached with query() on the controller; a runtime that lacks this version refuses, and
    // query() then returns an empty pointer, which must be tested for.
    static constexpr GUID kIID{0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
    virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    static constexpr GUID kIID{0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
    // Fails when the page posted something other than a string, while get_WebMessageAsJson works
    // for other values too: a posted "a" reads as a bare a here and as "a", quotes included,
    // there.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    static constexpr GUID kIID{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// Describes what the page asked for. get_Headers is typed as IUnknown, which takes the same slot
// as the full type but offers no header access.
struct ICoreWebView2WebResourceRequest : IUnknown {
    static constexpr GUID kIID{0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Headers(IUnknown** headers) = 0;
};

// Made by the environment and handed back to the runtime; no method of it is called here.
struct ICoreWebView2WebResourceResponse : IUnknown {
    static constexpr GUID kIID{0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
    static constexpr GUID kIID{0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
    virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
    // Supplies the answer in place of a network fetch; a request left without a response continues
    // as usual.
    virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown** deferral) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(ResourceContext* context) = 0;
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
    static constexpr GUID kIID{0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// The view itself, with its own slots from 3 to 60: Navigate is 5, the ten event pairs after
// NavigateToString fill 7 to 26, and ExecuteScript is 29. Handlers typed as IUnknown* have the
// width of any interface pointer, so the calls keep their shape.
struct ICoreWebView2 : IUnknown {
    static constexpr GUID kIID{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
    virtual HRESULT STDMETHODCALLTYPE get_Settings(IUnknown** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
    NUO_WV2_STUB(add_NavigationStarting);
    NUO_WV2_REMOVE(remove_NavigationStarting);
    NUO_WV2_STUB(add_ContentLoading);
    NUO_WV2_REMOVE(remove_ContentLoading);
    NUO_WV2_STUB(add_SourceChanged);
    NUO_WV2_REMOVE(remove_SourceChanged);
    NUO_WV2_STUB(add_HistoryChanged);
    NUO_WV2_REMOVE(remove_HistoryChanged);
    NUO_WV2_STUB(add_NavigationCompleted);
    NUO_WV2_REMOVE(remove_NavigationCompleted);
    NUO_WV2_STUB(add_FrameNavigationStarting);
    NUO_WV2_REMOVE(remove_FrameNavigationStarting);
    NUO_WV2_STUB(add_FrameNavigationCompleted);
    NUO_WV2_REMOVE(remove_FrameNavigationCompleted);
    NUO_WV2_STUB(add_ScriptDialogOpening);
    NUO_WV2_REMOVE(remove_ScriptDialogOpening);
    NUO_WV2_STUB(add_PermissionRequested);
    NUO_WV2_REMOVE(remove_PermissionRequested);
    NUO_WV2_STUB(add_ProcessFailed);
    NUO_WV2_REMOVE(remove_ProcessFailed);
    // The handler may be null: nobody waits for the script's id.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    // The page receives parsed data from this one and a plain string from the next, so text that
    // is not valid JSON has to go through PostWebMessageAsString.
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                             EventToken* token) = 0;
    NUO_WV2_REMOVE(remove_WebMessageReceived);
    virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR params, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event, IUnknown** receiver) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    NUO_WV2_STUB(add_NewWindowRequested);
    NUO_WV2_REMOVE(remove_NewWindowRequested);
    NUO_WV2_STUB(add_DocumentTitleChanged);
    NUO_WV2_REMOVE(remove_DocumentTitleChanged);
    virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
    NUO_WV2_STUB(add_ContainsFullScreenElementChanged);
    NUO_WV2_REMOVE(remove_ContainsFullScreenElementChanged);
    virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) = 0;
    // Silent until a filter matches: the handler runs only for addresses registered through
    // AddWebResourceRequestedFilter, whose pattern may hold * and ? wildcards.
    virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                               EventToken* token) = 0;
    NUO_WV2_REMOVE(remove_WebResourceRequested);
    virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, ResourceContext context) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, ResourceContext context) = 0;
    // These two take slots 59 and 60. Without them the first placeholder of ICoreWebView2_19 would
    // land on 59, and its memory calls would reach other methods.
    NUO_WV2_STUB(add_WindowCloseRequested);
    NUO_WV2_REMOVE(remove_WindowCloseRequested);
};

// The memory level the view's processes aim at (COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL).
enum MemoryUsageTargetLevel : int { kMemoryUsageTargetNormal = 0, kMemoryUsageTargetLow = 1 };

// The view's 19th version (runtime 114 and later): its memory target. The 58 methods that the 2nd to
// the 18th version add come first; this program calls none of them, so they hold their slots
// (61 to 118) by number only.
#define NUO_WV2_UNUSED(slot) virtual HRESULT STDMETHODCALLTYPE unusedSlot##slot() = 0
// Slots by count: the base ends at 60, the 58 placeholders cover 61 to 118, and the memory methods
// land on 119 and 120. Older runtimes refuse this interface, so test what query() returns.
struct ICoreWebView2_19 : ICoreWebView2 {
    static constexpr GUID kIID{0x6921f954, 0x79b0, 0x437f, {0xa9, 0x97, 0xc8, 0x58, 0x11, 0x89, 0x7c, 0x68}};
    // The slot number is pasted into each name, because two equal names would be a redeclaration
    // error rather than a second slot.
    NUO_WV2_UNUSED(61); NUO_WV2_UNUSED(62); NUO_WV2_UNUSED(63); NUO_WV2_UNUSED(64); NUO_WV2_UNUSED(65); NUO_WV2_UNUSED(66);
    NUO_WV2_UNUSED(67); NUO_WV2_UNUSED(68); NUO_WV2_UNUSED(69); NUO_WV2_UNUSED(70); NUO_WV2_UNUSED(71); NUO_WV2_UNUSED(72);
    NUO_WV2_UNUSED(73); NUO_WV2_UNUSED(74); NUO_WV2_UNUSED(75); NUO_WV2_UNUSED(76); NUO_WV2_UNUSED(77); NUO_WV2_UNUSED(78);
    NUO_WV2_UNUSED(79); NUO_WV2_UNUSED(80); NUO_WV2_UNUSED(81); NUO_WV2_UNUSED(82); NUO_WV2_UNUSED(83); NUO_WV2_UNUSED(84);
    NUO_WV2_UNUSED(85); NUO_WV2_UNUSED(86); NUO_WV2_UNUSED(87); NUO_WV2_UNUSED(88); NUO_WV2_UNUSED(89); NUO_WV2_UNUSED(90);
    NUO_WV2_UNUSED(91); NUO_WV2_UNUSED(92); NUO_WV2_UNUSED(93); NUO_WV2_UNUSED(94); NUO_WV2_UNUSED(95); NUO_WV2_UNUSED(96);
    NUO_WV2_UNUSED(97); NUO_WV2_UNUSED(98); NUO_WV2_UNUSED(99); NUO_WV2_UNUSED(100); NUO_WV2_UNUSED(101); NUO_WV2_UNUSED(102);
    NUO_WV2_UNUSED(103); NUO_WV2_UNUSED(104); NUO_WV2_UNUSED(105); NUO_WV2_UNUSED(106); NUO_WV2_UNUSED(107); NUO_WV2_UNUSED(108);
    NUO_WV2_UNUSED(109); NUO_WV2_UNUSED(110); NUO_WV2_UNUSED(111); NUO_WV2_UNUSED(112); NUO_WV2_UNUSED(113); NUO_WV2_UNUSED(114);
    NUO_WV2_UNUSED(115); NUO_WV2_UNUSED(116); NUO_WV2_UNUSED(117); NUO_WV2_UNUSED(118);
    virtual HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(MemoryUsageTargetLevel* level) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level) = 0;
};
#undef NUO_WV2_UNUSED

#undef NUO_WV2_STUB
#undef NUO_WV2_REMOVE

// The runtime's own creation function, exported by its EmbeddedBrowserWebView.dll.
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(BOOL checkRunningInstance, int runtimeType,
                                                             LPCWSTR userDataFolder,
                                                             ICoreWebView2EnvironmentOptions* options,
                                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
// A narrow string, because GetProcAddress takes export names that way.
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";
inline constexpr int kRuntimeEvergreen = 0;

}  // namespace nuo::shell::wv2

#pragma GCC diagnostic pop
