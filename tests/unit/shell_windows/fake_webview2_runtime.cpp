// Stands in for the WebView2 runtime's EmbeddedBrowserWebView.dll in the loader's test: exports
// the creation function, reads the options the way the runtime does, records the call and
// answers the handler with a failure the test recognises.
#include <windows.h>

#include <cstdio>
#include <string>

#include "shell/windows/webview2_api.h"

using namespace nuo::shell::wv2;

namespace {
std::wstring lastCall;
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL checkRunningInstance, int runtimeType, LPCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    LPWSTR target = nullptr;
    BOOL sso = TRUE;
    if (options) {
        options->get_TargetCompatibleBrowserVersion(&target);
        options->get_AllowSingleSignOnUsingOSPrimaryAccount(&sso);
    }
    wchar_t buf[1024];
    swprintf(buf, 1024, L"check=%d type=%d folder=%ls target=%ls sso=%d", checkRunningInstance ? 1 : 0, runtimeType,
             userDataFolder ? userDataFolder : L"", target ? target : L"", sso ? 1 : 0);
    CoTaskMemFree(target);
    lastCall = buf;
    if (done) done->Invoke(HRESULT_FROM_WIN32(ERROR_CANCELLED), nullptr);
    return S_OK;
}

extern "C" __declspec(dllexport) const wchar_t* FakeRuntimeLastCall() { return lastCall.c_str(); }
