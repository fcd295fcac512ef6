#include "shell/windows/single_instance.h"

#include <windows.h>

namespace nuo::shell {

void ensureSingleInstance() {
    // Not owned, default security; never closed, so the name lives exactly as long as the process.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kSingleInstanceMutex);
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        bringExistingWindowToFront();
        ExitProcess(0);
    }
}

void bringExistingWindowToFront() {
    HWND hwnd = FindWindowW(nullptr, kWindowTitle);
    if (!hwnd) return;
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
}

}  // namespace nuo::shell
