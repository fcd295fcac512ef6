/*
 * Drives Tray without a desktop: it owns a FakeTray, whose menu, icon and log live in a FakeMenu
 * that the test shares and reads back. setupTray comes first and hands over the click actions,
 * then updateTrayStatus changes texts and visibility, and remove takes the icon away. The tests
 * also cover calls that come before the menu exists and calls from several threads.
 */
#include "app/tray.h"

#include <thread>

#include <gtest/gtest.h>

#include "fake_tray.h"

namespace nuo::app {
namespace {

using testing::FakeMenu;
using testing::FakeTray;

// Records which action ran, in order. The lambdas hold this object's address, so it must stay in
// place and outlive the tray; each test declares it before the Tray, which is therefore destroyed
// first.
struct Clicks {
    std::vector<std::string> got;
    TrayActions actions() {
        return {[this] { got.push_back("show"); }, [this] { got.push_back("connect"); },
                [this] { got.push_back("disconnect"); }, [this] { got.push_back("quit"); }};
    }
};

// "title/shown/enabled" of every item, separators as "-".
std::vector<std::string> picture(FakeMenu& m) {
    std::lock_guard lock(m.mu);
    std::vector<std::string> out;
    // A mark is added only for a state that is off: a visible, enabled item is just its title, a
    // hidden one reads "Disconnect [hidden]".
    for (auto& it : m.items) {
        if (it.separator) out.push_back("-");
        else out.push_back(it.title + (it.shown ? "" : " [hidden]") + (it.enabled ? "" : " [disabled]"));
    }
    return out;
}

TEST(Tray, MenuAtStart) {
    auto menu = std::make_shared<FakeMenu>();
    Clicks clicks;
    Tray tray(std::make_unique<FakeTray>(menu), "ICO");
    tray.setupTray(clicks.actions());
    // The positions in this list are the indexes used throughout the tests: 0 status line, 2 show,
    // 3 connect, 4 disconnect, 6 quit; 1 and 5 are separators.
    EXPECT_EQ(picture(*menu), (std::vector<std::string>{"Status: Disconnected [disabled]", "-", "Show NUO VPN",
                                                        "Connect", "Disconnect [hidden]", "-", "Quit NUO VPN"}));
    EXPECT_EQ(menu->tooltip, "NUO VPN");
    EXPECT_EQ(menu->icon, "ICO");
    EXPECT_EQ(menu->items[2].tooltip, "Show the application window");
    EXPECT_EQ(menu->items[3].tooltip, "Connect to VPN");
    EXPECT_EQ(menu->items[4].tooltip, "Disconnect from VPN");
    EXPECT_EQ(menu->items[6].tooltip, "Quit the application");

    // Item 4 is hidden at this point but is clicked as well, to prove that its action is wired. A
    // single and a double click on the icon both show the window, hence the two "show" at the end.
    for (int i : {2, 3, 4, 6}) menu->items[i].click();
    menu->iconClick();
    menu->iconDoubleClick();
    EXPECT_EQ(clicks.got, (std::vector<std::string>{"show", "connect", "disconnect", "quit", "show", "show"}));
}

TEST(Tray, StatusFollowsState) {
    // States are matched exactly: "Connected" and "connected " fall back to the disconnected form,
    // as "idle" does. The block matters by state: for "reconnecting" it changes only the tooltip,
    // for "error" it also replaces the status line and shows Disconnect, and for "connecting" it
    // changes nothing.
    struct Case {
        const char* state;
        const char* status;
        bool connect, disconnect;
        const char* tooltip;
        bool blocked = false;        // the kill switch holds its block
        const char* picture = nullptr;  // the icon's state; null: the state itself
    } cases[] = {
        {"error", "Status: Error", true, false, "NUO VPN - Error"},
        {"connected", "Status: Connected", false, true, "NUO VPN - Connected"},
        {"connecting", "Status: Connecting...", false, true, "NUO VPN - Connecting..."},
        {"disconnecting", "Status: Disconnecting...", false, false, "NUO VPN - Disconnecting..."},
        {"disconnected", "Status: Disconnected", true, false, "NUO VPN"},
        {"idle", "Status: Disconnected", true, false, "NUO VPN"},
        {"Connected", "Status: Disconnected", true, false, "NUO VPN"},
        {"connected ", "Status: Disconnected", true, false, "NUO VPN"},
        {"reconnecting", "Status: Reconnecting", false, true, "NUO VPN - Reconnecting", false, "connecting"},
        {"reconnecting", "Status: Reconnecting", false, true, "NUO VPN - Reconnecting, traffic blocked", true,
         "connecting"},
        // Disconnect, which ends the block, is offered beside Connect.
        {"error", "Status: Traffic blocked", true, true, "NUO VPN - Traffic blocked", true},
        {"connecting", "Status: Connecting...", false, true, "NUO VPN - Connecting...", true},
    };
    auto menu = std::make_shared<FakeMenu>();
    Clicks clicks;
    Tray tray(std::make_unique<FakeTray>(menu), "");
    tray.setupTray(clicks.actions());
    for (const auto& c : cases) {
        // Each update writes four log entries, so the two below give eight and entries 4 to 7
        // belong to the case under test. The "connecting" cases rely on a repeated state being
        // written again in full.
        menu->log.clear();
        tray.updateTrayStatus("connecting");  // a different form before each case
        tray.updateTrayStatus(c.state, c.blocked);
        std::lock_guard lock(menu->mu);
        EXPECT_EQ(menu->picture, c.picture ? c.picture : c.state) << c.state;
        EXPECT_EQ(menu->items[0].title, c.status) << c.state;
        EXPECT_EQ(menu->items[3].shown, c.connect) << c.state;
        EXPECT_EQ(menu->items[4].shown, c.disconnect) << c.state;
        EXPECT_EQ(menu->tooltip, c.tooltip) << c.state;
        // status line first, then connect, then disconnect, then the tooltip
        ASSERT_EQ(menu->log.size(), 8u);
        // The log names an item by its tooltip. The status line has none, so its entry begins with
        // the colon.
        EXPECT_EQ(menu->log[4].rfind(": title ", 0), 0u) << menu->log[4];
        EXPECT_EQ(menu->log[5].rfind("Connect to VPN: ", 0), 0u) << menu->log[5];
        EXPECT_EQ(menu->log[6].rfind("Disconnect from VPN: ", 0), 0u) << menu->log[6];
        EXPECT_EQ(menu->log[7], std::string("tooltip ") + c.tooltip);
    }
}

TEST(Tray, ChangeBeforeReadyLeavesNoTrace) {
    auto menu = std::make_shared<FakeMenu>();
    auto fake = std::make_unique<FakeTray>(menu, false);
    // The Tray takes ownership on the move below, so the plain pointer is fetched before it; it is
    // valid while the tray lives.
    auto* raw = fake.get();
    Clicks clicks;
    Tray tray(std::move(fake), "");
    tray.setupTray(clicks.actions());
    tray.updateTrayStatus("connected");  // no menu yet: nothing happens, nothing crashes
    raw->becomeReady();
    // The early "connected" is dropped, not kept for later: once ready, the menu shows its
    // starting form.
    EXPECT_EQ(menu->items[0].title, "Status: Disconnected");
    EXPECT_FALSE(menu->items[4].shown);
}

TEST(Tray, RemovedAtMostOnceFromAnyThread) {
    auto menu = std::make_shared<FakeMenu>();
    Clicks clicks;
    Tray tray(std::make_unique<FakeTray>(menu), "");
    tray.setupTray(clicks.actions());
    std::vector<std::thread> ts;
    // Threads may update the status after another one has already removed the tray; that must be
    // harmless, and four calls to remove must end in one quit. The count is read after the joins,
    // when no thread can still change it.
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] {
        tray.updateTrayStatus("connected");
        tray.remove();
    });
    for (auto& t : ts) t.join();
    EXPECT_EQ(menu->quits, 1);
}

}  // namespace
}  // namespace nuo::app
