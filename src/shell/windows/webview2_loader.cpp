#include "shell/windows/webview2_loader.h"

#include <objbase.h>

#include <array>

#include "shell/windows/com_object.h"
#include "shell/windows/text.h"

namespace nuo::shell {

namespace {

// The Evergreen runtime's client id in the keys of Microsoft's updater.
constexpr wchar_t kClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kFolderValue[] = L"EBWebView";
// The oldest runtime whose interfaces match the declarations of this program.
constexpr wchar_t kTargetBrowserVersion[] = L"86.0.616.0";

std::optional<std::wstring> readFolder(HKEY root, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, kClientStateKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return std::nullopt;
    std::array<wchar_t, MAX_PATH * 2> buf{};
    DWORD bytes = sizeof(buf) - sizeof(wchar_t);
    DWORD type = 0;
    LSTATUS rc = RegQueryValueExW(key, kFolderValue, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    std::wstring folder(buf.data());
    if (folder.empty()) return std::nullopt;
    return folder;
}

wchar_t* taskMemCopy(const wchar_t* s) {
    size_t bytes = (wcslen(s) + 1) * sizeof(wchar_t);
    auto* out = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (out) memcpy(out, s, bytes);
    return out;
}

// What the runtime reads while it starts: the browser's arguments, the system's language, and the
// oldest runtime version whose interfaces this program was written against.
class EnvironmentOptions final : public ComObject<wv2::ICoreWebView2EnvironmentOptions> {
public:
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return give(kWebView2BrowserArguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return give(kTargetBrowserVersion, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

private:
    static HRESULT give(const wchar_t* s, LPWSTR* out) {
        if (!out) return E_POINTER;
        *out = taskMemCopy(s);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
};

}  // namespace

std::optional<std::filesystem::path> findWebView2Runtime() {
    struct Place {
        HKEY root;
        REGSAM view;
    };
    // The runtime's installer is a 32-bit program: its machine-wide keys live in the 32-bit view.
    const Place places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                            {HKEY_CURRENT_USER, 0}};
    for (const auto& p : places) {
        auto folder = readFolder(p.root, p.view);
        if (!folder) continue;
        std::filesystem::path dll = std::filesystem::path(*folder) / L"x64" / L"EmbeddedBrowserWebView.dll";
        // Only an absolute path: a relative one would be looked up from the working directory.
        std::error_code ec;
        if (dll.is_absolute() && std::filesystem::is_regular_file(dll, ec)) return dll;
    }
    return std::nullopt;
}

Error createWebView2Environment(const std::filesystem::path& runtimeDll, const std::filesystem::path& userDataFolder,
                                std::function<void(HRESULT, wv2::ICoreWebView2Environment*)> done) {
    // The runtime's own neighbours are found beside it, never in our directory.
    HMODULE lib = LoadLibraryExW(runtimeDll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) return Error("load WebView2 runtime: error " + std::to_string(GetLastError()));
    auto create = reinterpret_cast<wv2::CreateEnvironmentInternal>(
        reinterpret_cast<void*>(GetProcAddress(lib, wv2::kCreateEnvironmentExport)));
    if (!create) return Error("WebView2 runtime has no environment export");

    ComPtr<wv2::ICoreWebView2EnvironmentOptions> options;
    *options.put() = new EnvironmentOptions();
    auto handler = Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                           wv2::ICoreWebView2Environment*>::make([done = std::move(done)](HRESULT hr, wv2::ICoreWebView2Environment* env) {
        done(hr, env);
        return S_OK;
    });
    HRESULT hr = create(TRUE, wv2::kRuntimeEvergreen, userDataFolder.c_str(), options.get(), handler.get());
    if (FAILED(hr)) return Error("create WebView2 environment: " + hresultText(hr));
    return {};
}

}  // namespace nuo::shell
