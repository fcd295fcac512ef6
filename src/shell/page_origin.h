#pragma once
// Which documents the bridge serves: only those of the page's own origin. Both window programs
// ask here with the addresses their web view reports for a message's document and for the view,
// and before anything is delivered into the view.
#include <string>
#include <string_view>

namespace nuo::shell {

// The origin of an address, "scheme://host[:port]" with scheme and host in lower case and no
// trailing slash ("nuo://app/x?y" gives "nuo://app"). Empty when the address has none that can be
// compared: data:, about:, blob:, javascript: and other addresses without "//", an empty host,
// user information ("@") or a backslash in the authority.
std::string originOf(std::string_view url);

// True when `url` is a document of `origin` (an origin as originOf gives it; empty matches nothing).
bool isPageOrigin(std::string_view url, std::string_view origin);

}  // namespace nuo::shell
