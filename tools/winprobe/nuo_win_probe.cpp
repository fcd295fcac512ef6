// nuo-win-probe: the outside view of the Windows program for its tests under Wine.
//   visible TITLE          prints 1 when the program's window (or a dialog) of that title is
//                          visible, else 0
//   close TITLE            asks that window to close, as the system's close does (WM_CLOSE)
//   count-class CLASS      prints how many top-level windows of that class exist
//   tray-click BUTTON      sends the notification-area icon a click: "left" or "right" (menu)
//   tray-command N         picks the N-th line of the icon's menu model (0: the status line)
//   add-root CERT.DER      adds a certificate to the machine's trusted root store
//   trust FILE             runs the update installer's signature check: "accepted" (exit 0)
//                          or "refused" (exit 1)
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/installer.h"

namespace {

std::wstring wide(const char* s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

// The icon's window and the messages it takes (kept in step with shell/windows/tray_icon.cpp).
constexpr wchar_t kTrayClass[] = L"NUO_VPN_TrayWindow";
constexpr wchar_t kWindowClass[] = L"NUO_VPN_Window";

// The program's window by title; other windows of that title (Wine's notification area names
// its icon windows by their tooltip) are passed over. Dialogs have a class of their own.
HWND findWindow(const std::wstring& title) {
    if (HWND h = FindWindowW(kWindowClass, title.c_str())) return h;
    return FindWindowW(L"#32770", title.c_str());
}
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kFirstCommand = 100;

int usage() {
    std::fputs("usage: nuo-win-probe visible|close TITLE | count-class CLASS | tray-click left|right | "
               "tray-command N | add-root CERT.DER | trust FILE\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    std::string cmd = argv[1];
    std::wstring arg = wide(argv[2]);
    if (cmd == "visible") {
        HWND h = findWindow(arg);
        std::printf("%d\n", h && IsWindowVisible(h) ? 1 : 0);
        return 0;
    }
    if (cmd == "close") {
        HWND h = findWindow(arg);
        if (!h) return 1;
        PostMessageW(h, WM_CLOSE, 0, 0);
        return 0;
    }
    if (cmd == "count-class") {
        int n = 0;
        for (HWND h = FindWindowExW(nullptr, nullptr, arg.c_str(), nullptr); h; h = FindWindowExW(nullptr, h, arg.c_str(), nullptr)) ++n;
        std::printf("%d\n", n);
        return 0;
    }
    if (cmd == "tray-click" || cmd == "tray-command") {
        HWND h = FindWindowW(kTrayClass, nullptr);
        if (!h) return 1;
        if (cmd == "tray-command") return PostMessageW(h, WM_COMMAND, kFirstCommand + std::stoul(argv[2]), 0) ? 0 : 1;
        AllowSetForegroundWindow(ASFW_ANY);
        LPARAM button = arg == L"right" ? WM_RBUTTONUP : WM_LBUTTONUP;
        return PostMessageW(h, kIconMessage, 1, button) ? 0 : 1;
    }
    if (cmd == "add-root") {
        std::string der;
        if (std::FILE* f = _wfopen(arg.c_str(), L"rb")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) der.append(buf, n);
            std::fclose(f);
        }
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (!store) return 1;
        BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(store, 0);
        return ok ? 0 : 1;
    }
    if (cmd == "trust") {
        auto check = nuo::app::newInstallerTrustCheck(nullptr);
        bool ok = check->trusted(std::filesystem::path(arg), "");
        std::puts(ok ? "accepted" : "refused");
        return ok ? 0 : 1;
    }
    return usage();
}
