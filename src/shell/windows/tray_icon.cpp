/*
 * Shows an icon in the notification area and runs the application's actions for clicks and menu
 * choices. run() starts a thread that owns a hidden window and its message loop; mouse messages,
 * refreshes and the quit request arrive there. Setters may be called from other threads: they
 * change the stored state under mu_ and, for icon and tooltip, post a refresh to that window.
 * Actions are copied under the lock and called after it is released. quit() removes the icon and
 * asks the window to close, which ends the loop and the thread.
 */
#include "shell/windows/tray_icon.h"

#include <shellapi.h>

#include <cstring>

#include "shell/windows/text.h"

namespace nuo::shell {

namespace {
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kRefreshMessage = WM_APP + 2;
constexpr UINT kQuitMessage = WM_APP + 3;
// Command ids are this plus the item's index; starting above 0 keeps them apart from the 0 that a
// dismissed menu returns.
constexpr UINT kFirstCommand = 100;
constexpr UINT kIconId = 1;

// One icon of the best-fitting size out of the bytes of an .ico file (PNG or bitmap entries).
HICON iconFromIco(std::string_view ico, int want) {
    // The file's fields are little-endian; the casts to unsigned char stop bytes of 0x80 and up
    // from sign-extending.
    auto u16 = [&](size_t at) -> unsigned { return static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1]) << 8; };
    auto u32 = [&](size_t at) -> size_t { return u16(at) | static_cast<size_t>(u16(at + 2)) << 16; };
    if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
    unsigned count = u16(4);
    if (ico.size() < 6 + 16 * static_cast<size_t>(count)) return nullptr;
    int best = -1, bestSize = 0;
    for (unsigned i = 0; i < count; ++i) {
        int size = static_cast<unsigned char>(ico[6 + 16 * i]);
        // One byte cannot hold 256, so the format writes 0 for it.
        if (size == 0) size = 256;
        // The smallest icon at least as large as wanted, else the largest there is.
        bool better = best < 0 || (size >= want ? (bestSize < want || size < bestSize) : (bestSize < want && size > bestSize));
        // With want 16 and entries 32, 16, 48: 32 is taken as the first, 16 replaces it, and 48
        // loses to the exact fit. With want 64 the same list ends at 48.
        if (better) best = static_cast<int>(i), bestSize = size;
    }
    if (best < 0) return nullptr;
    size_t bytes = u32(6 + 16 * best + 8), offset = u32(6 + 16 * best + 12);
    // Compared by subtraction, as offset + bytes could wrap where size_t has 32 bits.
    if (offset > ico.size() || bytes > ico.size() - offset) return nullptr;
    return CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(ico.data() + offset)), static_cast<DWORD>(bytes), TRUE,
                                    0x00030000, want, want, LR_DEFAULTCOLOR);
}
}  // namespace

// A menu entry that uses its owner's lock, so the owner must outlive every call on it. Changes are
// not pushed anywhere: the next buildMenu() picks them up.
struct WindowsTrayIcon::Entry final : app::TrayItem {
    explicit Entry(WindowsTrayIcon* o, std::wstring t, std::wstring tip, bool sep)
        : owner(o), title(std::move(t)), tooltip(std::move(tip)), separator(sep) {}
    void setTitle(std::string_view t) override {
        std::lock_guard lock(owner->mu_);
        title = widen(t);
    }
    void show() override {
        std::lock_guard lock(owner->mu_);
        hidden = false;
    }
    void hide() override {
        std::lock_guard lock(owner->mu_);
        hidden = true;
    }
    void disable() override {
        std::lock_guard lock(owner->mu_);
        disabled = true;
    }
    void onClick(std::function<void()> a) override {
        std::lock_guard lock(owner->mu_);
        action = std::move(a);
    }

    WindowsTrayIcon* owner;
    std::wstring title, tooltip;  // Windows menus show no item tooltips; kept with the item
    bool separator;
    bool hidden = false, disabled = false;
    std::function<void()> action;
};

WindowsTrayIcon::WindowsTrayIcon() = default;

WindowsTrayIcon::~WindowsTrayIcon() {
    quit();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    if (icon_) DestroyIcon(icon_);
}

void WindowsTrayIcon::run(std::function<void()> onReady) {
    // To be called just once: assigning to a std::thread that is still joinable ends the program.
    thread_ = std::thread([this, onReady = std::move(onReady)] { threadMain(onReady); });
}

void WindowsTrayIcon::threadMain(std::function<void()> onReady) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kTrayWindowClass;
    RegisterClassExW(&wc);
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window, not a message-only one: only top-level windows hear the
    // broadcast that Explorer has restarted.
    HWND hwnd = CreateWindowExW(0, kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (!hwnd) return;
    // Published before quitting_ is read, while quit() sets quitting_ before it reads hwnd_.
    // Whichever comes first, one side sees the other, so an early quit is not lost.
    hwnd_ = hwnd;
    if (quitting_) {  // quit() came before the window existed
        hwnd_ = nullptr;
        DestroyWindow(hwnd);
        return;
    }
    loadProgramIcon();
    // Runs before addIcon(), so a picture and tooltip set here are the first ones shown.
    if (onReady) onReady();
    addIcon();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    hwnd_ = nullptr;
}

LRESULT CALLBACK WindowsTrayIcon::wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // CreateWindowExW's last argument arrives with this message and is kept for the later ones;
    // anything earlier finds no object and gets default handling. Creation then goes on through
    // DefWindowProcW, whose result lets it proceed.
    if (msg == WM_NCCREATE) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsTrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    // A failed registration leaves 0, which is also WM_NULL, the message showMenu() posts; the
    // second test keeps that from looking like an Explorer restart.
    if (msg == self->taskbarCreated_ && msg != 0) {
        if (self->added_) {
            // The new taskbar does not know the icon, so it is added afresh; if that fails, added_
            // stays false and a later refresh retries.
            self->added_ = false;
            self->addIcon();
        }
        return 0;
    }
    switch (msg) {
    case kIconMessage:
        switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
            self->runAction(&WindowsTrayIcon::click_);
            return 0;
        case WM_LBUTTONDBLCLK:
            self->runAction(&WindowsTrayIcon::doubleClick_);
            return 0;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
            self->showMenu();
            return 0;
        }
        return 0;
    case WM_COMMAND:
        self->command(LOWORD(wp));
        return 0;
    case kRefreshMessage:
        self->refresh();
        return 0;
    case kQuitMessage:
        // A window can be destroyed only by the thread that created it, hence the posted request.
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// The executable's own icon file (resource 2) until the application hands in its bytes.
void WindowsTrayIcon::loadProgramIcon() {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(10));  // RT_RCDATA
    HGLOBAL data = res ? LoadResource(self, res) : nullptr;
    const void* bytes = data ? LockResource(data) : nullptr;
    if (bytes) setIcon(std::string_view(static_cast<const char*>(bytes), SizeofResource(self, res)));
}

// Runs one of the icon's actions outside the lock: it may call back into the icon.
void WindowsTrayIcon::runAction(std::function<void()> WindowsTrayIcon::*which) {
    std::function<void()> action;
    {
        std::lock_guard lock(mu_);
        // A copy, so the action may replace itself while it runs.
        action = this->*which;
    }
    if (action) action();
}

void WindowsTrayIcon::addIcon() {
    HWND hwnd = hwnd_.load();
    if (!hwnd) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kIconMessage;
    {
        std::lock_guard lock(mu_);
        nid.hIcon = icon_;
        wcsncpy(nid.szTip, tooltip_.c_str(), std::size(nid.szTip) - 1);
    }
    if (Shell_NotifyIconW(NIM_ADD, &nid)) added_ = true;
}

void WindowsTrayIcon::refresh() {
    if (!added_) {
        addIcon();
        return;
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_.load();
    nid.uID = kIconId;
    nid.uFlags = NIF_ICON | NIF_TIP;
    {
        std::lock_guard lock(mu_);
        nid.hIcon = icon_;
        wcsncpy(nid.szTip, tooltip_.c_str(), std::size(nid.szTip) - 1);
    }
    Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void WindowsTrayIcon::setIcon(std::string_view icoBytes) {
    HICON icon = iconFromIco(icoBytes, GetSystemMetrics(SM_CXSMICON));
    if (!icon) return;
    {
        std::lock_guard lock(mu_);
        if (icon_) DestroyIcon(icon_);
        icon_ = icon;
    }
    // With no window yet nothing is posted; addIcon() reads the stored picture later.
    if (HWND h = hwnd_.load()) PostMessageW(h, kRefreshMessage, 0, 0);
}

void WindowsTrayIcon::setTooltip(std::string_view tooltip) {
    {
        std::lock_guard lock(mu_);
        tooltip_ = widen(tooltip);
    }
    if (HWND h = hwnd_.load()) PostMessageW(h, kRefreshMessage, 0, 0);
}

std::wstring WindowsTrayIcon::tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
}

std::shared_ptr<app::TrayItem> WindowsTrayIcon::addItem(std::string_view title, std::string_view tooltip) {
    auto e = std::make_shared<Entry>(this, widen(title), widen(tooltip), false);
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    return e;
}

void WindowsTrayIcon::addSeparator() {
    std::lock_guard lock(mu_);
    entries_.push_back(std::make_shared<Entry>(this, L"", L"", true));
}

void WindowsTrayIcon::onIconClick(std::function<void()> action) {
    std::lock_guard lock(mu_);
    click_ = std::move(action);
}

void WindowsTrayIcon::onIconDoubleClick(std::function<void()> action) {
    std::lock_guard lock(mu_);
    doubleClick_ = std::move(action);
}

HMENU WindowsTrayIcon::buildMenu() const {
    HMENU menu = CreatePopupMenu();
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = *entries_[i];
        if (e.separator) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else if (!e.hidden) {
            UINT flags = MF_STRING | (e.disabled ? MF_GRAYED : MF_ENABLED);
            // Hidden items and separators still use up an index: Show, separator, Quit give the
            // ids 100 and 102, so command() can map an id straight back to its entry.
            AppendMenuW(menu, flags, kFirstCommand + i, e.title.c_str());
        }
    }
    return menu;
}

void WindowsTrayIcon::showMenu() {
    HWND hwnd = hwnd_.load();
    HMENU menu = buildMenu();
    POINT pt;
    GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only if our window is in the foreground.
    SetForegroundWindow(hwnd);
    UINT id = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd, nullptr);
    // Customary for tray menus: an empty message makes the foreground change take effect, so that
    // the next menu does not close at once.
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (id) command(id);
}

void WindowsTrayIcon::command(UINT id) {
    std::function<void()> action;
    {
        std::lock_guard lock(mu_);
        // The first test keeps the unsigned subtraction in the second from wrapping.
        if (id < kFirstCommand || id - kFirstCommand >= entries_.size()) return;
        const auto& e = *entries_[id - kFirstCommand];
        // Checked again here, as an item may have been hidden or disabled while the menu was open.
        if (e.separator || e.hidden || e.disabled) return;
        action = e.action;
    }
    if (action) action();
}

void WindowsTrayIcon::quit() {
    quitting_ = true;
    HWND hwnd = hwnd_.load();
    if (!hwnd) return;
    // The exchange lets one caller do the removal, so a repeated quit() does not delete twice.
    if (added_.exchange(false)) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd;
        nid.uID = kIconId;
        Shell_NotifyIconW(NIM_DELETE, &nid);
    }
    PostMessageW(hwnd, kQuitMessage, 0, 0);
}

}  // namespace nuo::shell
