/*
 * Builds the tray menu on the facility's own thread and later moves it between connection states.
 * setupTray hands ready to the facility; ready fills a private Items set and publishes it under
 * itemsMu_ as its last step. updateTrayStatus works on a snapshot of that pointer, so a state
 * change from another thread meets either no menu or a finished one.
 */
#include "app/tray.h"

namespace nuo::app {

Tray::Tray(std::unique_ptr<TrayFacility> facility, std::string iconBytes)
    : facility_(std::move(facility)), icon_(std::move(iconBytes)) {}

void Tray::setupTray(TrayActions actions) {
    // The callback captures this, so the Tray must still exist when the facility's thread runs it.
    facility_->run([this, actions = std::move(actions)] { ready(actions); });
}

void Tray::ready(TrayActions actions) {
    facility_->setIcon(icon_);
    facility_->setTooltip("NUO VPN");
    auto items = std::make_shared<Items>();
    items->status = facility_->addItem("Status: Disconnected", "");
    facility_->addSeparator();
    auto show = facility_->addItem("Show NUO VPN", "Show the application window");
    items->connect = facility_->addItem("Connect", "Connect to VPN");
    items->disconnect = facility_->addItem("Disconnect", "Disconnect from VPN");
    facility_->addSeparator();
    items->quit = facility_->addItem("Quit NUO VPN", "Quit the application");
    // The status line is text only. Together with the hidden Disconnect this matches the form
    // updateTrayStatus uses for "Disconnected".
    items->status->disable();
    items->disconnect->hide();

    show->onClick(actions.showWindow);
    items->connect->onClick(actions.connect);
    items->disconnect->onClick(actions.disconnect);
    items->quit->onClick(actions.quit);
    facility_->onIconClick(actions.showWindow);
    facility_->onIconDoubleClick(actions.showWindow);
    // The lock covers the pointer, not the items, and comes after all the wiring so that no reader
    // gets an item still unset.
    std::lock_guard lock(itemsMu_);
    items_ = std::move(items);
}

std::shared_ptr<const Tray::Items> Tray::loadItems() const {
    std::lock_guard lock(itemsMu_);
    return items_;
}

void Tray::updateTrayStatus(std::string_view state, bool blocked) {
    auto items = loadItems();
    if (!items) return;  // the menu is not built yet: the change leaves no trace
    struct Form {
        const char* status;
        bool connect, disconnect;
        const char* tooltip;
    };
    // This form stands for every state not matched below, "disconnected" among them. blocked
    // changes the outcome just for "error" and "reconnecting".
    Form f{"Status: Disconnected", true, false, "NUO VPN"};
    std::string_view picture = state;
    // A held block is ended by Disconnect, so it is offered.
    if (state == "error" && blocked) {
        f = {"Status: Traffic blocked", true, true, "NUO VPN - Traffic blocked"};
    } else if (state == "reconnecting") {
        f = {"Status: Reconnecting", false, true,
             blocked ? "NUO VPN - Reconnecting, traffic blocked" : "NUO VPN - Reconnecting"};
        // The picture has no form of its own for reconnecting; other states are passed on
        // unchanged.
        picture = "connecting";
    } else if (state == "error") f = {"Status: Error", true, false, "NUO VPN - Error"};
    else if (state == "connected") f = {"Status: Connected", false, true, "NUO VPN - Connected"};
    else if (state == "connecting") f = {"Status: Connecting...", false, true, "NUO VPN - Connecting..."};
    else if (state == "disconnecting") f = {"Status: Disconnecting...", false, false, "NUO VPN - Disconnecting..."};

    items->status->setTitle(f.status);
    if (f.connect) items->connect->show();
    else items->connect->hide();
    if (f.disconnect) items->disconnect->show();
    else items->disconnect->hide();
    facility_->setTooltip(f.tooltip);
    facility_->showState(picture);
}

void Tray::remove() {
    // exchange returns the earlier value, so of two simultaneous calls one alone reaches quit.
    if (removed_.exchange(true)) return;
    facility_->quit();
}

}  // namespace nuo::app
