#pragma once
// The notification-area menu: its items, and the status line, tooltip and offered actions that
// follow each connection state. The icon facility itself is a seam.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nuo::app {

// One menu item of the icon facility. Its operations are safe from any thread.
class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual void setTitle(std::string_view title) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void disable() = 0;
    virtual void onClick(std::function<void()> action) = 0;
};

// A notification-area icon with a menu, running on a thread of its own.
class TrayFacility {
public:
    virtual ~TrayFacility() = default;
    // Starts the icon's thread and returns at once; onReady runs on that thread.
    virtual void run(std::function<void()> onReady) = 0;
    virtual void setIcon(std::string_view icoBytes) = 0;
    virtual void setTooltip(std::string_view tooltip) = 0;
    virtual std::shared_ptr<TrayItem> addItem(std::string_view title, std::string_view tooltip) = 0;
    virtual void addSeparator() = 0;
    virtual void onIconClick(std::function<void()> action) = 0;
    virtual void onIconDoubleClick(std::function<void()> action) = 0;
    // Shows a connection state in the icon's picture; a facility with a single picture ignores it.
    virtual void showState(std::string_view /*state*/) {}
    // Removes the icon and ends its thread.
    virtual void quit() = 0;
};

struct TrayActions {
    std::function<void()> showWindow;   // show, always-on-top, then not
    std::function<void()> connect;      // show the window, then "tray:connect"
    std::function<void()> disconnect;   // App.Disconnect
    std::function<void()> quit;         // the quit sequence
};

class Tray {
public:
    Tray(std::unique_ptr<TrayFacility> facility, std::string iconBytes);
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void setupTray(TrayActions actions);
    // `blocked`: the kill switch holds its block while no tunnel carries traffic.
    void updateTrayStatus(std::string_view state, bool blocked = false);
    // Removes the icon; only the first call does anything.
    void remove();

private:
    struct Items {
        std::shared_ptr<TrayItem> status, connect, disconnect, quit;
    };
    void ready(TrayActions actions);

    std::unique_ptr<TrayFacility> facility_;
    std::string icon_;
    std::shared_ptr<const Items> loadItems() const;

    mutable std::mutex itemsMu_;
    std::shared_ptr<const Items> items_;  // empty until the menu is built; written once
    std::atomic<bool> removed_{false};
};

}  // namespace nuo::app
