#pragma once
// The notification-area icon on Windows: Shell_NotifyIconW on a thread of its own with a hidden
// window for the icon's messages, and the menu built from the items' current state each time it
// opens. The icon comes back when Explorer restarts (the "TaskbarCreated" message).
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tray.h"

namespace nuo::shell {

inline constexpr wchar_t kTrayWindowClass[] = L"NUO_VPN_TrayWindow";

class WindowsTrayIcon final : public app::TrayFacility {
public:
    WindowsTrayIcon();
    ~WindowsTrayIcon() override;

    void run(std::function<void()> onReady) override;
    void setIcon(std::string_view icoBytes) override;
    void setTooltip(std::string_view tooltip) override;
    std::shared_ptr<app::TrayItem> addItem(std::string_view title, std::string_view tooltip) override;
    void addSeparator() override;
    void onIconClick(std::function<void()> action) override;
    void onIconDoubleClick(std::function<void()> action) override;
    void quit() override;

    // The menu as the next right click shows it (hidden items left out); the caller destroys it.
    HMENU buildMenu() const;
    std::wstring tooltip() const;
    HWND window() const { return hwnd_.load(); }

    struct Entry;  // an item or a separator

private:
    static LRESULT CALLBACK wndProc(HWND, UINT, WPARAM, LPARAM);
    void threadMain(std::function<void()> onReady);
    void runAction(std::function<void()> WindowsTrayIcon::*which);
    void loadProgramIcon();
    void addIcon();
    void refresh();  // pushes icon and tooltip to the shell (tray thread)
    void showMenu();
    void command(UINT id);

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::wstring tooltip_;
    HICON icon_ = nullptr;
    std::function<void()> click_, doubleClick_;

    std::thread thread_;
    std::atomic<HWND> hwnd_{nullptr};
    std::atomic<bool> added_{false};
    std::atomic<bool> quitting_{false};
    UINT taskbarCreated_ = 0;
};

}  // namespace nuo::shell
