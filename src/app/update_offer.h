#pragma once
// The catalogue's offer of the main application for this system, read from the account service.
#include <optional>
#include <span>
#include <string_view>

#include "api/client.h"
#include "app/update.h"

namespace nuo::app {

// "/apps" through `api`, searched for `platformKeys` (see findUpdate).
Result<std::optional<UpdateInfo>> fetchUpdateOffer(api::Client& api, std::span<const std::string_view> platformKeys);

}  // namespace nuo::app
