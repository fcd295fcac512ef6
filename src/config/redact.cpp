/*
 * Parses a configuration text into an ordered tree, overwrites values in place and prints the tree
 * again, so keys keep their order. The settings take two passes over the top level, the first
 * renaming custom servers and the second using those names for the selected one. The Xray document
 * takes one recursive walk that decides by key name. Text that does not parse to an object ends in
 * leftOut, which uses nothing of it but its size.
 */
#include "config/redact.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace nuo::config {
namespace {

using Json = nlohmann::ordered_json;

std::string lowerCase(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, which a plain char above 0x7F can be; hence the
    // unsigned char parameter.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only the key is lowered, so the names passed in must be lower case already or they never match.
bool oneOf(std::string_view key, std::initializer_list<std::string_view> names) {
    const std::string k = lowerCase(key);
    return std::find(names.begin(), names.end(), k) != names.end();
}

// Every text (and every text inside a list or object) of a secret member goes; numbers, flags
// and empty texts stay, so the shape of the document still shows.
void redactValue(Json& v) {
    if (v.is_string()) {
        if (!v.get_ref<const std::string&>().empty()) v = std::string(kRedacted);
    } else if (v.is_array() || v.is_object()) {
        for (auto& item : v) redactValue(item);
    }
}

std::string leftOut(std::string_view what, std::size_t size) {
    return std::string(what) + " (" + std::to_string(size) + " bytes) is not a JSON object; its content is left out\n";
}

Json parseObject(std::string_view content) {
    // The false argument turns exceptions off: malformed text gives a discarded value, which is
    // not an object and so becomes null below. An empty object is not null and passes through
    // normally.
    Json doc = Json::parse(content, nullptr, false);
    return doc.is_object() ? doc : Json();
}

// The Xray document: secret members at any depth.
void redactXray(Json& v) {
    if (v.is_array()) {
        for (auto& item : v) redactXray(item);
        return;
    }
    if (!v.is_object()) return;
    for (auto& [key, value] : v.items()) {
        // A match hands the whole value to redactValue and the walk goes no deeper by name:
        // "shortIds": ["ab", ""] becomes ["[redacted]", ""]. Other values are searched further.
        if (oneOf(key, {"id", "password", "pass", "publickey", "privatekey", "shortid", "shortids", "psk",
                        "presharedkey", "secretkey", "seed", "email", "user", "token"})) {
            redactValue(value);
        } else {
            redactXray(value);
        }
    }
}

}  // namespace

std::string redactSettingsJson(std::string_view fileContent) {
    Json doc = parseObject(fileContent);
    if (doc.is_null()) return leftOut("settings.json", fileContent.size());
    // Keys are matched without regard to case, as the store reads them.
    std::map<std::string, std::string> pseudonyms;
    // This pass must finish before the next one, because "customServerId" may stand ahead of
    // "customServers" in the text and needs the complete map.
    for (auto& [key, value] : doc.items()) {
        if (lowerCase(key) != "customservers" || !value.is_array()) continue;
        int n = 0;
        for (auto& server : value) {
            if (!server.is_object()) {
                // A list entry that is not an object has no keys to judge by, so all its texts go.
                redactValue(server);
                continue;
            }
            const std::string name = "custom-server-" + std::to_string(++n);
            for (auto& [k, v] : server.items()) {
                if (oneOf(k, {"id"})) {
                    // emplace keeps the first name if an id occurs twice. With ids "a" and "b", a
                    // selection of "b" later turns into "custom-server-2".
                    if (v.is_string()) pseudonyms.emplace(v.get<std::string>(), name);
                    v = name;
                } else if (oneOf(k, {"accessurl", "email"})) {
                    redactValue(v);
                }
            }
        }
    }
    for (auto& [key, value] : doc.items()) {
        if (oneOf(key, {"token", "deviceid", "email"})) {
            redactValue(value);
        } else if (oneOf(key, {"customserverid"}) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
            auto it = pseudonyms.find(value.get<std::string>());
            // An id that matches no listed server has no pseudonym, so it is hidden like any other
            // secret.
            value = it != pseudonyms.end() ? it->second : std::string(kRedacted);
        } else if (!oneOf(key, {"customservers"}) && (value.is_object() || value.is_array())) {
            redactValue(value);  // nothing of ours is nested elsewhere: unknown content goes
        }
    }
    return json::marshalIndent(doc) + "\n";
}

std::string redactXrayConfig(std::string_view fileContent) {
    Json doc = parseObject(fileContent);
    if (doc.is_null()) return leftOut("the Xray configuration", fileContent.size());
    redactXray(doc);
    return json::marshalIndent(doc) + "\n";
}

}  // namespace nuo::config
