// libFuzzer target: any text as "settings.json". A file that decodes must survive a round trip
// through the writer unchanged; one that does not must be turned down without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = nuo::config::decodeSettings(text);
    if (!decoded) return 0;
    const std::string written = nuo::config::encodeSettings(*decoded);
    auto again = nuo::config::decodeSettings(written);
    if (!again || *again != *decoded) std::abort();
    if (nuo::config::encodeSettings(*again) != written) std::abort();
    return 0;
}
