#pragma once
// The window shell as the application object reaches it (the `ctx` handle): window operations,
// events to the page, the default browser, and quitting.
#include <string_view>

#include "app/json_convert.h"

namespace nuo::app {

class Shell {
public:
    virtual ~Shell() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void setAlwaysOnTop(bool on) = 0;
    // Delivers a named event to the page's open subscriptions; data null when it has no payload.
    virtual void emit(std::string_view name, const Json& data) = 0;
    virtual void openURL(std::string_view url) = 0;
    virtual void quit() = 0;
};

}  // namespace nuo::app
