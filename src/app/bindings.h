#pragma once
#include "app/app.h"
#include "app/dispatcher.h"

namespace nuo::app {

// Makes the application object's 37 public methods callable by name, and no other.
void bindApp(Dispatcher& d, App& app);

}  // namespace nuo::app
