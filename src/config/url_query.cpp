/*
 * Builds the decoded text in one pass and gives up at the first malformed escape.
 */
#include "config/url_query.h"

#include "common/format.h"

namespace nuo::config {

std::optional<std::string> queryUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            std::string byte;
            // For "%41" at i = 0, i + 2 is the last index and fits; "%4" fails.
            if (i + 2 >= text.size() || !hexDecode(text.substr(i + 1, 2), byte)) return std::nullopt;
            out += byte;
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace nuo::config
