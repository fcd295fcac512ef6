#pragma once
// The text of "settings.json": writing in key order with empty values left out, and reading with
// keys matched regardless of letter case.
#include <optional>
#include <string>
#include <string_view>

#include "config/store.h"

namespace nuo::config {

std::string encodeSettings(const StoreData& data);

// nullopt when the text is not one JSON object (or null), has trailing data, or holds a value of
// the wrong type for its field. Unknown keys are ignored; null leaves a field as it is.
std::optional<StoreData> decodeSettings(std::string_view text);

}  // namespace nuo::config
