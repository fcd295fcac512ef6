/*
 * Puts a status icon with a menu into the Linux panel and carries work between threads in both
 * directions. Widget changes are wrapped as functions, posted to Shared::gtk and run from GTK's
 * main loop; only activateItem touches widgets directly. Clicks travel the other way, from the
 * menu's signal through Item::clicked to the action thread, so a slow action does not freeze the
 * interface. run() has to come before addItem, because it queues the creation of the menu that
 * items are appended to.
 */
#include "shell/linux/indicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/tray_icon.h"
#include "shell/ui_queue.h"

namespace nuo::shell {

namespace {

// The actions' thread: runs what the menu's clicks ask for, one after the other.
class ActionThread {
public:
    ActionThread() : thread_([this] { loop(); }) {}
    ~ActionThread() {
        stop();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
            else thread_.join();
        }
    }
    void post(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        queue_.push_back(std::move(fn));
        cv_.notify_one();
    }
    // Does not wait for the thread, so an action may itself lead here. The action that is running
    // finishes; those still queued never start, and later posts are dropped.
    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
                // Tested before the queue is read, so a stop wins over waiting work.
                if (stopped_) return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the lock released, so an action can post another one or call stop()
            // without deadlocking.
            if (fn) fn();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
    // Declared last: members are initialised in this order, and loop() uses the mutex, the
    // condition and the queue as soon as the thread starts.
    std::thread thread_;
};

struct Shared {
    // The function given to the queue schedules runPending on GTK's main loop. g_idle_add may be
    // called from other threads, and G_SOURCE_REMOVE makes each scheduled call run once.
    UiQueue gtk{[this] {
        g_idle_add([](gpointer self) -> gboolean {
            static_cast<Shared*>(self)->gtk.runPending();
            return G_SOURCE_REMOVE;
        }, this);
    }};
    ActionThread actions;
};

// A handle to one menu entry, usable before its widget exists: it holds the address of a slot that
// addItem's queued function fills later.
class Item final : public app::TrayItem {
public:
    Item(std::shared_ptr<Shared> s, GtkWidget** slot) : s_(std::move(s)), widget_(slot) {}
    void setTitle(std::string_view title) override {
        on([t = std::string(title)](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), t.c_str()); });
    }
    void show() override { on([](GtkWidget* w) { gtk_widget_show(w); }); }
    void hide() override { on([](GtkWidget* w) { gtk_widget_hide(w); }); }
    void disable() override { on([](GtkWidget* w) { gtk_widget_set_sensitive(w, FALSE); }); }
    void onClick(std::function<void()> action) override {
        std::lock_guard lock(mu_);
        action_ = std::move(action);
    }
    void clicked() {
        // The action is copied under the lock and posted after it is released, so onClick can
        // replace it from another thread meanwhile. A click without an action does nothing.
        std::function<void()> a;
        {
            std::lock_guard lock(mu_);
            a = action_;
        }
        if (a) s_->actions.post(a);
    }

private:
    void on(std::function<void(GtkWidget*)> op) {
        // The slot is read when the operation runs, not when it is queued; reading it here would
        // capture null for an item whose widget is still to be made.
        s_->gtk.post([w = widget_, op = std::move(op)] {
            if (*w) op(*w);
        });
    }
    std::shared_ptr<Shared> s_;
    GtkWidget** widget_;  // filled on the GTK thread, before any operation queued after creation
    std::mutex mu_;
    std::function<void()> action_;
};

class Tray final : public IndicatorTray {
public:
    Tray(std::filesystem::path dir, std::string emblem) : dir_(std::move(dir)), emblem_(std::move(emblem)) {}
    ~Tray() override {
        shared_->actions.stop();
        shared_->gtk.close();
    }

    // Pictures are written first, since the indicator looks them up by name in dir_. onReady goes
    // to the action thread and may run before the indicator exists; items it adds still find the
    // menu, as their functions are queued behind this one.
    void run(std::function<void()> onReady) override {
        writeIcons();
        gtk([this] {
            std::string first = trayIconName("disconnected");
            indicator_ = app_indicator_new("nuo-vpn", first.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
            setPicture("disconnected");
            menu_ = gtk_menu_new();
            app_indicator_set_menu(indicator_, GTK_MENU(menu_));
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        });
        shared_->actions.post(std::move(onReady));
    }
    void setIcon(std::string_view) override {}  // the pictures follow the state (showState)
    void setTooltip(std::string_view tooltip) override {
        gtk([this, t = std::string(tooltip)] {
            if (indicator_) app_indicator_set_title(indicator_, t.c_str());
        });
    }
    std::shared_ptr<app::TrayItem> addItem(std::string_view title, std::string_view tooltip) override {
        // The slot has its own heap allocation, so its address stays the same when slots_ grows
        // and moves its pointers.
        auto slot = std::make_unique<GtkWidget*>(nullptr);
        auto item = std::make_shared<Item>(shared_, slot.get());
        gtk([this, slot = slot.get(), item, t = std::string(title), tip = std::string(tooltip)] {
            GtkWidget* w = gtk_menu_item_new_with_label(t.c_str());
            if (!tip.empty()) gtk_widget_set_tooltip_text(w, tip.c_str());
            // The signal carries a bare Item pointer; the shared pointer stored in items_ below
            // keeps that Item alive even if the caller drops its own.
            g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { static_cast<Item*>(p)->clicked(); }),
                             item.get());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
            gtk_widget_show(w);
            *slot = w;
            // The stored title is the one given at creation and does not follow setTitle.
            // onIconClick compares this one, whereas activateItem reads the widget's current
            // label: an item created as "A" and renamed "B" is activated by "B".
            items_.push_back({t, w, item});
        });
        std::lock_guard lock(mu_);
        slots_.push_back(std::move(slot));
        return item;
    }
    void addSeparator() override {
        gtk([this] {
            GtkWidget* sep = gtk_separator_menu_item_new();
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
            gtk_widget_show(sep);
        });
    }
    // A panel reports a click on the icon as "secondary activate" (middle click) and opens the
    // menu on the others; the show item, whose action is the icon's, answers it.
    void onIconClick(std::function<void()>) override {
        // Searches the items present when the function runs, so the show item must have been added
        // before this call.
        gtk([this] {
            for (auto& e : items_)
                if (e.title == "Show NUO VPN") app_indicator_set_secondary_activate_target(indicator_, e.widget);
        });
    }
    void onIconDoubleClick(std::function<void()>) override {}  // a StatusNotifierItem has no double click
    void showState(std::string_view state) override {
        gtk([this, s = std::string(state)] { setPicture(s); });
    }
    void quit() override {
        // Clearing the pointer turns later setTooltip and setPicture calls into no-ops, and a
        // second quit() finds nothing to release.
        gtk([this] {
            if (!indicator_) return;
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
            indicator_ = nullptr;
        });
        shared_->actions.stop();
    }

    bool activateItem(const std::string& title) override {
        for (auto& e : items_) {
            gchar* label = nullptr;
            g_object_get(e.widget, "label", &label, nullptr);
            bool match = label && title == label && gtk_widget_get_visible(e.widget) && gtk_widget_get_sensitive(e.widget);
            g_free(label);
            if (match) {
                gtk_menu_item_activate(GTK_MENU_ITEM(e.widget));
                return true;
            }
        }
        return false;
    }
    std::string iconName() const override {
        std::lock_guard lock(mu_);
        return icon_;
    }

private:
    struct Entry {
        std::string title;
        GtkWidget* widget;
        std::shared_ptr<Item> item;
    };
    void gtk(std::function<void()> fn) { shared_->gtk.post(std::move(fn)); }
    // GTK thread only. The name is also recorded under the lock because iconName() may read it
    // from another thread; after quit() the last name stays.
    void setPicture(const std::string& state) {
        if (!indicator_) return;
        std::string name = trayIconName(state);
        app_indicator_set_icon_full(indicator_, name.c_str(), "NUO VPN");
        std::lock_guard lock(mu_);
        icon_ = name;
    }
    // Writes one picture per known state and overwrites those of an earlier run. Directory errors
    // go into ec and are ignored, so a failure there does not stop the start.
    void writeIcons() {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        for (auto state : kTrayIconStates) {
            std::ofstream out(dir_ / (trayIconName(state) + ".svg"), std::ios::binary | std::ios::trunc);
            out << trayIconSvg(emblem_, state);
        }
    }

    std::filesystem::path dir_;
    std::string emblem_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    AppIndicator* indicator_ = nullptr;  // GTK thread only
    GtkWidget* menu_ = nullptr;
    std::vector<Entry> items_;  // GTK thread only
    // Guards slots_ and icon_.
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<GtkWidget*>> slots_;
    std::string icon_;
};

}  // namespace

std::unique_ptr<IndicatorTray> IndicatorTray::make(std::filesystem::path iconDir, std::string emblemSvg) {
    return std::make_unique<Tray>(std::move(iconDir), std::move(emblemSvg));
}

}  // namespace nuo::shell
