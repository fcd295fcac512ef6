#pragma once
// The tray icon on Linux: an Ayatana AppIndicator (StatusNotifierItem) with a GTK menu. Its
// actions run on a thread of its own; every GTK call is handed to the GTK main thread.
#include <filesystem>
#include <memory>
#include <string>

#include "app/tray.h"

namespace nuo::shell {

class IndicatorTray : public app::TrayFacility {
public:
    // `iconDir` receives the per-state pictures drawn from `emblemSvg`.
    static std::unique_ptr<IndicatorTray> make(std::filesystem::path iconDir, std::string emblemSvg);

    // GTK main thread: activates the shown menu item with this title as a click does; false when
    // there is none. The current picture's name ("" before the icon exists).
    virtual bool activateItem(const std::string& title) = 0;
    virtual std::string iconName() const = 0;
};

}  // namespace nuo::shell
