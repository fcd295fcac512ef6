#pragma once
// Starts the installed Evergreen WebView2 runtime without the SDK's loader library: the runtime
// is found through the keys its installer writes, and its own EmbeddedBrowserWebView.dll makes
// the environment.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "shell/windows/webview2_api.h"

namespace nuo::shell {

// The text of the one message the user sees when no runtime is installed.
inline constexpr wchar_t kMissingRuntimeMessage[] =
    L"NUO VPN needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
    L"Install the WebView2 Runtime from Microsoft (https://go.microsoft.com/fwlink/p/?LinkId=2124703) "
    L"and start NUO VPN again.";
inline constexpr char kMissingRuntimeError[] = "the Microsoft Edge WebView2 Runtime is not installed";

// The page is one document compiled into the program: one renderer process is enough, and the
// browser's own traffic (component updates, background fetches, the reputation check of
// addresses the page never visits) and extensions are left out.
inline constexpr wchar_t kWebView2BrowserArguments[] =
    L"--renderer-process-limit=1 --disable-background-networking --disable-component-update "
    L"--disable-extensions --disable-features=msSmartScreenProtection";

// The runtime's EmbeddedBrowserWebView.dll for this machine's architecture, or none when no
// runtime is installed (machine-wide install first, then the user's own).
std::optional<std::filesystem::path> findWebView2Runtime();

// Loads the runtime library and asks it for an environment whose data lives in userDataFolder;
// `done` runs on the calling thread's message loop once the environment exists or has failed.
// The library stays loaded for the life of the process.
Error createWebView2Environment(const std::filesystem::path& runtimeDll, const std::filesystem::path& userDataFolder,
                                std::function<void(HRESULT, wv2::ICoreWebView2Environment*)> done);

}  // namespace nuo::shell
