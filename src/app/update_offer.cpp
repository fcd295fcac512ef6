/*
 * Fetches "/apps" and passes its content as text to findUpdate; a response error is returned
 * unchanged, and missing content counts as a parse error.
 */
#include "app/update_offer.h"

namespace nuo::app {

Result<std::optional<UpdateInfo>> fetchUpdateOffer(api::Client& api, std::span<const std::string_view> platformKeys) {
    api::Response resp = api.Get("/apps");
    if (resp.error) return fail(resp.error);
    std::string content = resp.content ? resp.content->dump() : std::string();
    if (content.empty()) return fail(wrap("parse apps response: ", Error("unexpected end of JSON input")));
    return findUpdate(content, platformKeys);
}

}  // namespace nuo::app
