/*
 * Finds out whether the catalogue offers a version of the main application, compares version texts
 * and runs the periodic check. findUpdate makes two passes over the parsed content: the first uses
 * Reader to reject a wrong type anywhere, the second searches for an offer and can therefore skip
 * whatever does not fit. runUpdateChecker knows just the Sleeper interface, and StoppableSleeper
 * lets another thread end its loop through stop.
 */
#include "app/update.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/json_parse.h"

namespace nuo::app {

Json toJson(const UpdateInfo& u) {
    Json j = Json::object();
    j["version"] = u.Version;
    j["download_urls"] = toJsonValue(u.DownloadURLs);
    return j;
}

namespace {

// Drops index leading parts, then reads the next one. For "1.10.2" and index 1 it removes "1.",
// cuts "10.2" down to "10" and returns 10.
std::int64_t versionPart(std::string_view v, int index) {
    for (int i = 0; i < index; ++i) {
        auto dot = v.find('.');
        if (dot == std::string_view::npos) return 0;
        v.remove_prefix(dot + 1);
    }
    v = v.substr(0, v.find('.'));
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole part: "3-beta" stops at the dash and counts as 0, as does a
    // value too large for 64 bits.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
    return n;
}

// Folds ASCII letters only, independent of the locale. Texts of different length compare unequal.
bool equalFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Reading the catalogue the way a typed decoder does: absent or null members are empty, a member
// of the wrong type rejects the whole content, unknown members are ignored.
struct Reader {
    // The first error sticks: once it is set, member and object refuse everything, so the message
    // names the first bad place.
    std::string err;

    const nlohmann::json* member(const nlohmann::json& obj, const char* key, nlohmann::json::value_t want,
                                 const std::string& path) {
        if (!err.empty()) return nullptr;
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return nullptr;
        // The parser stores a non-negative integer as number_unsigned, so comparing with
        // number_integer alone would reject an order of 1.
        bool good = it->type() == want ||
                    (want == nlohmann::json::value_t::number_integer && it->is_number_integer());
        if (!good) {
            err = path + "." + key + ": unexpected " + std::string(it->type_name());
            return nullptr;
        }
        // The pointer leads into the caller's parsed tree and is valid only while that tree lives.
        return &*it;
    }
    bool object(const nlohmann::json& v, const std::string& path) {
        if (!err.empty()) return false;
        // A null element is no error; false just tells the caller to skip it.
        if (v.is_null()) return false;
        if (!v.is_object()) {
            err = path + ": unexpected " + std::string(v.type_name());
            return false;
        }
        return true;
    }
};

}  // namespace

// The first differing part decides, numerically: "1.10.0" is newer than "1.9.5" because 10 > 9.
// Equal versions are not newer, and a fourth part has no effect.
bool isNewerVersion(std::string_view candidate, std::string_view current) {
    for (int i = 0; i < 3; ++i) {
        auto a = versionPart(candidate, i), b = versionPart(current, i);
        if (a != b) return a > b;
    }
    return false;
}

Result<std::optional<UpdateInfo>> findUpdate(std::string_view content, std::span<const std::string_view> keys) {
    using V = nlohmann::json::value_t;
    auto parsed = json::parseBounded(content);
    if (!parsed) return fail(wrap("parse apps response: ", Error("invalid JSON")));
    const nlohmann::json& root = *parsed;
    Reader r;
    // A root of null passes as empty content and ends in "no offer", while any other non-object is
    // an error.
    if (!root.is_null() && !r.object(root, "content")) return fail(wrap("parse apps response: ", Error(r.err)));

    // Check the whole shape first, as a typed decoder would before anything is used.
    const nlohmann::json* data = root.is_null() ? nullptr : r.member(root, "data", V::array, "content");
    if (data) {
        for (std::size_t i = 0; i < data->size(); ++i) {
            std::string pe = "data[" + std::to_string(i) + "]";
            const auto& e = (*data)[i];
            if (!r.object(e, pe)) continue;
            // The result is dropped on purpose: these calls are made for the type check, which
            // leaves its finding in r.err.
            r.member(e, "name", V::string, pe);
            r.member(e, "type", V::string, pe);
            auto* plats = r.member(e, "platforms", V::array, pe);
            for (std::size_t j = 0; plats && j < plats->size(); ++j) {
                std::string pp = pe + ".platforms[" + std::to_string(j) + "]";
                const auto& p = (*plats)[j];
                if (!r.object(p, pp)) continue;
                r.member(p, "platform", V::string, pp);
                auto* vers = r.member(p, "versions", V::array, pp);
                for (std::size_t k = 0; vers && k < vers->size(); ++k) {
                    std::string pv = pp + ".versions[" + std::to_string(k) + "]";
                    const auto& v = (*vers)[k];
                    if (!r.object(v, pv)) continue;
                    r.member(v, "version", V::string, pv);
                    r.member(v, "is_latest", V::boolean, pv);
                    auto* srcs = r.member(v, "sources", V::array, pv);
                    for (std::size_t s = 0; srcs && s < srcs->size(); ++s) {
                        std::string ps = pv + ".sources[" + std::to_string(s) + "]";
                        const auto& src = (*srcs)[s];
                        if (!r.object(src, ps)) continue;
                        r.member(src, "type", V::string, ps);
                        r.member(src, "order", V::number_integer, ps);
                        auto* urls = r.member(src, "urls", V::array, ps);
                        for (std::size_t u = 0; urls && u < urls->size(); ++u) {
                            const auto& url = (*urls)[u];
                            if (!url.is_string() && !url.is_null() && r.err.empty())
                                r.err = ps + ".urls[" + std::to_string(u) + "]: unexpected " + url.type_name();
                        }
                    }
                }
            }
        }
    }
    if (!r.err.empty()) return fail(wrap("parse apps response: ", Error(r.err)));
    // Well-formed content without "data" means nothing is offered, which differs from a parse
    // error.
    if (!data) return std::optional<UpdateInfo>();

    auto text = [](const nlohmann::json& obj, const char* key) -> std::string {
        auto it = obj.find(key);
        return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    auto array = [](const nlohmann::json& obj, const char* key) -> const nlohmann::json* {
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(key);
        return (it != obj.end() && it->is_array()) ? &*it : nullptr;
    };

    for (const auto& entry : *data) {
        if (!entry.is_object() || text(entry, "type") != "MAIN_APP") continue;
        // The keys are tried within one entry, so an earlier entry matching the second key wins
        // over a later entry matching the first.
        for (std::string_view key : keys) {
            auto* plats = array(entry, "platforms");
            for (std::size_t j = 0; plats && j < plats->size(); ++j) {
                const auto& p = (*plats)[j];
                if (!p.is_object() || !equalFold(text(p, "platform"), key)) continue;
                auto* vers = array(p, "versions");
                for (std::size_t k = 0; vers && k < vers->size(); ++k) {
                    const auto& v = (*vers)[k];
                    if (!v.is_object()) continue;
                    auto latest = v.find("is_latest");
                    if (latest == v.end() || !latest->is_boolean() || !latest->get<bool>()) continue;
                    std::string version = text(v, "version");
                    if (version.empty()) continue;
                    UpdateInfo info{version, {}};
                    auto* srcs = array(v, "sources");
                    for (std::size_t s = 0; srcs && s < srcs->size(); ++s) {
                        // A source may be null after the shape check; array answers nullptr for it
                        // and the inner loop does not run.
                        auto* urls = array((*srcs)[s], "urls");
                        for (std::size_t u = 0; urls && u < urls->size(); ++u) {
                            // a null element decodes as the empty text
                            info.DownloadURLs.push_back((*urls)[u].is_string() ? (*urls)[u].get<std::string>() : "");
                        }
                    }
                    // A latest version without any address does not end the search; the next
                    // version, platform, key or entry may still give an offer.
                    if (!info.DownloadURLs.empty()) return std::optional<UpdateInfo>(std::move(info));
                }
            }
        }
    }
    return std::optional<UpdateInfo>();
}

bool StoppableSleeper::sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so a stop that came earlier returns at once, and a
    // spurious wakeup does not shorten the sleep.
    cv_.wait_for(lock, d, [this] { return stopped_; });
    return !stopped_;
}

void StoppableSleeper::stop() {
    // Setting the flag under the mutex keeps the notification from falling between a sleeper's
    // test of stopped_ and its wait.
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
}

void runUpdateChecker(Sleeper& sleeper, const std::function<void()>& check) {
    // check runs on the calling thread and is not interrupted by a stop; the loop ends at the next
    // sleepFor.
    if (!sleeper.sleepFor(kFirstCheckDelay)) return;
    check();
    while (sleeper.sleepFor(kCheckInterval)) check();
}

}  // namespace nuo::app
