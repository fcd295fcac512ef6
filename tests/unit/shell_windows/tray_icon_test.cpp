// The notification-area icon under Wine with the application's menu model: the real popup menu
// and tooltip follow each state, and a menu command reaches its item's action on the icon's
// thread.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/tray.h"
#include "shell/windows/tray_icon.h"

namespace nuo::shell {
namespace {

struct MenuLine {
    std::wstring text;  // "-" for a separator
    bool grayed;
    bool operator==(const MenuLine&) const = default;
};

std::vector<MenuLine> lines(HMENU menu) {
    std::vector<MenuLine> out;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        MENUITEMINFOW mi{};
        mi.cbSize = sizeof mi;
        mi.fMask = MIIM_FTYPE | MIIM_STATE;
        GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mi);
        if (mi.fType & MFT_SEPARATOR) {
            out.push_back({L"-", false});
            continue;
        }
        wchar_t buf[128] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), buf, 128, MF_BYPOSITION);
        out.push_back({buf, (mi.fState & MFS_GRAYED) != 0});
    }
    return out;
}

template <class F>
bool eventually(F f) {
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(WindowsTrayIcon, MenuAndTooltipFollowTheState) {
    // Windows need Wine's X11 driver; scripts/test.d/60-windows-app runs this under Xvfb.
    if (!GetEnvironmentVariableW(L"DISPLAY", nullptr, 0)) GTEST_SKIP() << "no display";
    auto owned = std::make_unique<WindowsTrayIcon>();
    WindowsTrayIcon* icon = owned.get();
    app::Tray tray(std::move(owned), "");
    std::atomic<int> quits{0};
    tray.setupTray({[] {}, [] {}, [] {}, [&] { ++quits; }});
    ASSERT_TRUE(eventually([&] { return icon->window() != nullptr && icon->tooltip() == L"NUO VPN"; }));

    struct Case {
        const char* state;
        std::vector<MenuLine> menu;
        const wchar_t* tooltip;
    };
    const MenuLine sep{L"-", false}, show{L"Show NUO VPN", false}, connect{L"Connect", false},
        disconnect{L"Disconnect", false}, quit{L"Quit NUO VPN", false};
    const Case cases[] = {
        {"connecting", {{L"Status: Connecting...", true}, sep, show, disconnect, sep, quit}, L"NUO VPN - Connecting..."},
        {"connected", {{L"Status: Connected", true}, sep, show, disconnect, sep, quit}, L"NUO VPN - Connected"},
        {"disconnecting", {{L"Status: Disconnecting...", true}, sep, show, sep, quit}, L"NUO VPN - Disconnecting..."},
        {"error", {{L"Status: Error", true}, sep, show, connect, sep, quit}, L"NUO VPN - Error"},
        {"idle", {{L"Status: Disconnected", true}, sep, show, connect, sep, quit}, L"NUO VPN"},
    };
    for (const auto& c : cases) {
        tray.updateTrayStatus(c.state);
        HMENU menu = icon->buildMenu();
        EXPECT_EQ(lines(menu), c.menu) << c.state;
        DestroyMenu(menu);
        EXPECT_EQ(icon->tooltip(), c.tooltip) << c.state;
    }

    // The Quit line as the user picks it: its command id from the menu, sent to the icon's window.
    HMENU menu = icon->buildMenu();
    UINT quitId = GetMenuItemID(menu, GetMenuItemCount(menu) - 1);
    DestroyMenu(menu);
    PostMessageW(icon->window(), WM_COMMAND, quitId, 0);
    EXPECT_TRUE(eventually([&] { return quits.load() == 1; }));

    tray.remove();
    tray.remove();  // the second removal does nothing
    EXPECT_TRUE(eventually([&] { return icon->window() == nullptr; }));
}

}  // namespace
}  // namespace nuo::shell
