/*
 * Reduces addresses to a comparable origin, so that a document can be matched against the page's
 * own. Anything doubtful gives an empty string, and isPageOrigin treats that as no match.
 */
#include "shell/page_origin.h"

namespace nuo::shell {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

std::string originOf(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return {};
    for (size_t i = 1; i < colon; ++i) {
        char c = url[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    if (url.substr(colon, 3) != "://") return {};
    size_t start = colon + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (authority.empty() || authority.front() == ':') return {};
    for (char c : authority)
        if (c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return {};
    std::string out;
    out.reserve(start + authority.size());
    for (size_t i = 0; i < colon; ++i) out += lower(url[i]);
    out += "://";
    for (char c : authority) out += lower(c);
    return out;
}

bool isPageOrigin(std::string_view url, std::string_view origin) {
    return !origin.empty() && originOf(url) == origin;
}

}  // namespace nuo::shell
