/*
 * Lets a test watch and drive a tray menu without a real one. FakeTray and the items it hands out
 * write what they are told into one shared FakeMenu, and the test reads its fields or calls the
 * callbacks stored there. The menu is held by shared pointers, so it stays readable after the tray
 * is gone. run() reports ready at once or, when built with readyAtOnce false, keeps the callback
 * until becomeReady() is called.
 */
#pragma once
// An in-memory icon facility that records the menu as a user would see it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/tray.h"

namespace nuo::app::testing {

struct FakeMenu {
    std::mutex mu;
    struct Item {
        std::string title, tooltip;
        bool shown = true, enabled = true, separator = false;
        std::function<void()> click;
    };
    // Grows only at the end: a FakeItem finds its entry by index, so removing or reordering
    // entries would make existing items act on the wrong one.
    std::vector<Item> items;
    std::string tooltip;
    std::string icon;
    std::string picture;  // the state the icon's picture shows
    int quits = 0;
    std::function<void()> iconClick, iconDoubleClick;
    std::vector<std::string> log;  // operations in order
    std::function<void(const std::string&)> onTooltip;  // called outside the lock
};

class FakeItem : public TrayItem {
public:
    FakeItem(std::shared_ptr<FakeMenu> m, std::size_t i) : m_(std::move(m)), i_(i) {}
    void setTitle(std::string_view t) override { with([&](auto& it) { it.title = t; }, "title " + std::string(t)); }
    void show() override { with([](auto& it) { it.shown = true; }, "show"); }
    void hide() override { with([](auto& it) { it.shown = false; }, "hide"); }
    void disable() override { with([](auto& it) { it.enabled = false; }, "disable"); }
    void onClick(std::function<void()> a) override { with([&](auto& it) { it.click = std::move(a); }, ""); }

private:
    // Applies f to the item under the lock and then logs op behind the item's tooltip, which no
    // item method changes, so hiding an item with tooltip "t" logs "t: hide" whatever its title is
    // by then. An empty op, as from onClick, logs nothing. f must not lock mu itself.
    template <class F>
    void with(F f, const std::string& op) {
        std::lock_guard lock(m_->mu);
        f(m_->items[i_]);
        if (!op.empty()) m_->log.push_back(m_->items[i_].tooltip + ": " + op);
    }
    std::shared_ptr<FakeMenu> m_;
    std::size_t i_;
};

class FakeTray : public TrayFacility {
public:
    explicit FakeTray(std::shared_ptr<FakeMenu> m, bool readyAtOnce = true) : m_(std::move(m)), readyAtOnce_(readyAtOnce) {}
    void run(std::function<void()> onReady) override {
        if (readyAtOnce_) onReady();
        else pending_ = std::move(onReady);
    }
    // Needs an earlier run() on a tray built with readyAtOnce false; otherwise pending_ is empty
    // and calling it throws std::bad_function_call.
    void becomeReady() { pending_(); }
    void setIcon(std::string_view b) override {
        std::lock_guard lock(m_->mu);
        m_->icon = b;
    }
    void setTooltip(std::string_view t) override {
        // The hook is copied under the lock and called after it is released, so it may lock mu or
        // call the tray again without a deadlock.
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(m_->mu);
            m_->tooltip = t;
            m_->log.push_back("tooltip " + std::string(t));
            hook = m_->onTooltip;
        }
        if (hook) hook(std::string(t));
    }
    std::shared_ptr<TrayItem> addItem(std::string_view title, std::string_view tooltip) override {
        std::lock_guard lock(m_->mu);
        m_->items.push_back({std::string(title), std::string(tooltip), true, true, false, {}});
        // The index is taken under the same lock as the push, so another thread cannot add an
        // entry in between.
        return std::make_shared<FakeItem>(m_, m_->items.size() - 1);
    }
    // A separator takes a place in items too, so tests that index into the list have to count it.
    void addSeparator() override {
        std::lock_guard lock(m_->mu);
        m_->items.push_back({"", "", true, true, true, {}});
    }
    void showState(std::string_view state) override {
        std::lock_guard lock(m_->mu);
        m_->picture = state;
    }
    void onIconClick(std::function<void()> a) override { m_->iconClick = std::move(a); }
    void onIconDoubleClick(std::function<void()> a) override { m_->iconDoubleClick = std::move(a); }
    void quit() override {
        std::lock_guard lock(m_->mu);
        ++m_->quits;
    }

private:
    std::shared_ptr<FakeMenu> m_;
    bool readyAtOnce_;
    std::function<void()> pending_;
};

}  // namespace nuo::app::testing
