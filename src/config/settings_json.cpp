/*
 * Turns StoreData into JSON text and back. Writing builds an ordered tree; reading feeds parser
 * events to a Decoder, which fills a StoreData directly and tracks its position in where_, the
 * last key in field_ and the depth of an ignored value in skip_. A handler that returns false
 * stops the parse, which is how a value of the wrong type rejects the whole text. decodeSettings
 * parses once and, only if invalid UTF-8 inside a string was the cause, once more on repaired text
 * with a new Decoder.
 */
#include "config/settings_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "common/json_parse.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace nuo::config {

// All four members are written even when empty, unlike the top-level fields in encodeSettings.
nlohmann::ordered_json toJson(const CustomServer& server) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = server.ID;
    out["name"] = server.Name;
    out["address"] = server.Address;
    out["accessUrl"] = server.AccessURL;
    return out;
}

std::string encodeSettings(const StoreData& d) {
    // Keys are printed in the order they are inserted, so moving a statement below changes the
    // layout of the saved text.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto text = [&](const char* key, const std::string& v) {
        if (!v.empty()) out[key] = v;
    };
    text("token", d.Token);
    text("deviceId", d.DeviceID);
    if (d.LocationID != 0) out["locationId"] = d.LocationID;
    if (d.KillSwitch) out["killSwitch"] = true;
    text("lastServerName", d.LastServerName);
    text("selectedLocationName", d.SelectedLocationName);
    text("theme", d.Theme);
    if (!d.CustomServers.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const CustomServer& s : d.CustomServers) list.push_back(toJson(s));
        out["customServers"] = std::move(list);
    }
    text("customServerId", d.CustomServerID);
    text("dismissedUpdateVersion", d.DismissedUpdateVersion);
    if (d.DismissedUpdateTime != 0) out["dismissedUpdateTime"] = d.DismissedUpdateTime;
    // Written only when off: a missing key means on.
    if (!d.AutoReconnect) out["autoReconnect"] = false;
    return json::marshalIndent(out);
}

namespace {

using Json = nlohmann::json;

// Key matching by Unicode simple case folding. Every key of the file is ASCII, and only two
// non-ASCII characters fold onto ASCII letters: KELVIN SIGN onto k and LONG S onto s.
std::string foldKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        // substr shortens itself at the end of the key, so this cannot read past it. The loop's
        // own ++i covers the last byte of the sequence: three bytes become one k, and a key that
        // starts with KELVIN SIGN followed by "illSwitch" folds to "killswitch".
        if (key.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 2;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            out += 's';
            i += 1;
        } else {
            // Done by hand to stay independent of the locale; the bytes of other UTF-8 characters
            // are copied unchanged.
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        }
    }
    return out;
}

// Covers the keys of both the record and a server entry, so a server's "id" cannot be taken for a
// record field. Unknown also tells the decoder to ignore the value that follows.
enum class Field {
    Unknown,
    Token,
    DeviceID,
    LocationID,
    KillSwitch,
    LastServerName,
    SelectedLocationName,
    Theme,
    CustomServers,
    CustomServerID,
    DismissedUpdateVersion,
    DismissedUpdateTime,
    AutoReconnect,
    ServerID,
    ServerName,
    ServerAddress,
    ServerAccessURL,
};

struct KeyName {
    // Must be spelled the way foldKey returns it, all lower case, or the key is never recognised.
    const char* folded;
    Field field;
};

// The array size has to equal the number of rows: a spare slot would hold a null pointer, which
// match would compare as text. A new key also needs a Field value and a place in the handler for
// its type, otherwise its value is rejected as a type error.
constexpr std::array<KeyName, 12> kRecordKeys{{
    {"token", Field::Token},
    {"deviceid", Field::DeviceID},
    {"locationid", Field::LocationID},
    {"killswitch", Field::KillSwitch},
    {"lastservername", Field::LastServerName},
    {"selectedlocationname", Field::SelectedLocationName},
    {"theme", Field::Theme},
    {"customservers", Field::CustomServers},
    {"customserverid", Field::CustomServerID},
    {"dismissedupdateversion", Field::DismissedUpdateVersion},
    {"dismissedupdatetime", Field::DismissedUpdateTime},
    {"autoreconnect", Field::AutoReconnect},
}};

// Consulted only while a server object is open.
constexpr std::array<KeyName, 4> kServerKeys{{
    {"id", Field::ServerID},
    {"name", Field::ServerName},
    {"address", Field::ServerAddress},
    {"accessurl", Field::ServerAccessURL},
}};

// Decodes straight from parser events, so no document tree is built; nesting beyond the shared
// limit rejects the file like any other malformed one.
class Decoder final : public nlohmann::json_sax<Json> {
public:
    // Filled while events arrive, so it may be half done after a failure; parse gives it out only
    // when complete is set.
    StoreData data;
    bool complete = false;

    bool null() override {
        // Inside an ignored value everything is accepted. The other handlers make the same test
        // before they look at where_ or field_, which still describe the enclosing object.
        if (skip_ > 0) return true;
        switch (where_) {
            case Where::Start:
                // A text that is just null counts as a whole record with nothing set.
                complete = true;
                where_ = Where::Done;
                return true;
            case Where::Servers:
                // A null in the list still takes a place, as a server with default fields.
                data.CustomServers.emplace_back();
                return true;
            case Where::Record:
                // null leaves a text field as it is, and empties a list.
                if (field_ == Field::CustomServers) data.CustomServers.clear();
                return true;
            case Where::Server:
                return true;
            case Where::Done:
                return false;
        }
        return false;
    }
    bool boolean(bool v) override {
        if (skip_ > 0) return true;
        if (where_ == Where::Record && field_ == Field::KillSwitch) {
            data.KillSwitch = v;
            return true;
        }
        if (where_ == Where::Record && field_ == Field::AutoReconnect) {
            data.AutoReconnect = v;
            return true;
        }
        return unknownScalar();
    }
    bool number_integer(number_integer_t v) override { return integer(v); }
    bool number_unsigned(number_unsigned_t v) override {
        // Non-negative numbers arrive through this handler. One above the signed 64-bit maximum
        // cannot be stored: 9223372036854775808 is ignored under an unknown key but rejects the
        // text under "locationId".
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return skip_ > 0 || unknownScalar();
        }
        return integer(static_cast<std::int64_t>(v));
    }
    // No field takes a fraction, so even 5.0 for "locationId" is a type error.
    bool number_float(number_float_t, const string_t&) override { return skip_ > 0 || unknownScalar(); }
    bool string(string_t& v) override {
        if (skip_ > 0) return true;
        if (std::string* target = textField()) {
            *target = std::move(v);
            return true;
        }
        return unknownScalar();
    }
    // JSON text has no binary values; the parser raises this event only for binary formats.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        switch (where_) {
            case Where::Start:
                where_ = Where::Record;
                return true;
            case Where::Servers:
                // The entry is added before its keys arrive, because textField writes into the
                // last element.
                data.CustomServers.emplace_back();
                where_ = Where::Server;
                return true;
            case Where::Record:
            case Where::Server:
                return startUnknownContainer();
            case Where::Done:
                return false;
        }
        return false;
    }
    bool key(string_t& k) override {
        if (skip_ > 0) return true;
        // Which table applies depends on the open object. field_ then stays set until the next
        // key, so it must be read together with where_.
        field_ = match(where_ == Where::Server ? std::span<const KeyName>(kServerKeys)
                                               : std::span<const KeyName>(kRecordKeys),
                       k);
        return true;
    }
    bool end_object() override {
        if (skip_ > 0) return --skip_, true;
        if (where_ == Where::Server) {
            where_ = Where::Servers;
        } else {
            // Servers and ignored objects were dealt with above, so this brace closes the record
            // itself.
            where_ = Where::Done;
            complete = true;
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        if (where_ == Where::Record && field_ == Field::CustomServers) {
            // If the key occurs twice, the later list replaces the earlier one instead of adding
            // to it.
            data.CustomServers.clear();
            where_ = Where::Servers;
            return true;
        }
        if (where_ == Where::Record || where_ == Where::Server) return startUnknownContainer();
        // An array as the whole text, or directly inside the server list, is malformed.
        return false;
    }
    bool end_array() override {
        if (skip_ > 0) return --skip_, true;
        // Arrays under unknown keys are counted in skip_, so the one closing here is the server
        // list.
        where_ = Where::Record;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // Recognised by the wording of the library's message. If that wording changed, the flag
        // would stay false and the repair pass would not run.
        badUtf8 = std::string_view(ex.what()).find("ill-formed UTF-8") != std::string_view::npos;
        return false;
    }

    bool badUtf8 = false;  // the parse stopped at bytes that are not UTF-8 inside a text

private:
    // For {"customServers":[{"id":"a"}]} the states run Start, Record, Servers, Server, Servers,
    // Record, Done.
    enum class Where { Start, Record, Servers, Server, Done };

    static Field match(std::span<const KeyName> keys, std::string_view key) {
        const std::string folded = foldKey(key);
        for (const KeyName& k : keys) {
            if (folded == k.folded) return k.field;
        }
        return Field::Unknown;
    }

    bool integer(std::int64_t v) {
        if (skip_ > 0) return true;
        if (where_ == Where::Record && field_ == Field::LocationID) {
            data.LocationID = v;
            return true;
        }
        if (where_ == Where::Record && field_ == Field::DismissedUpdateTime) {
            data.DismissedUpdateTime = v;
            return true;
        }
        return unknownScalar();
    }

    // A scalar that no field takes: fine under an unknown key, a type error anywhere else.
    bool unknownScalar() const {
        // The test of where_ matters inside the list: in [{"x":1}, 5] field_ is still Unknown when
        // 5 arrives, yet 5 is no server and must be refused.
        return (where_ == Where::Record || where_ == Where::Server) && field_ == Field::Unknown;
    }

    bool startUnknownContainer() {
        // A known key never takes an object or array here; the server list was handled before this
        // call.
        if (field_ != Field::Unknown) return false;
        // Counts the container just opened. For "x": {"a": [1]} the depth goes 1, 2, 1, 0, and at
        // 0 normal handling resumes.
        skip_ = 1;
        return true;
    }

    std::string* textField() {
        if (where_ == Where::Server) {
            // where_ becomes Server only after an entry was added, so back() is valid. The pointer
            // must be used before the list grows again, and string() assigns through it at once.
            CustomServer& s = data.CustomServers.back();
            switch (field_) {
                case Field::ServerID:
                    return &s.ID;
                case Field::ServerName:
                    return &s.Name;
                case Field::ServerAddress:
                    return &s.Address;
                case Field::ServerAccessURL:
                    return &s.AccessURL;
                default:
                    return nullptr;
            }
        }
        if (where_ != Where::Record) return nullptr;
        switch (field_) {
            case Field::Token:
                return &data.Token;
            case Field::DeviceID:
                return &data.DeviceID;
            case Field::LastServerName:
                return &data.LastServerName;
            case Field::SelectedLocationName:
                return &data.SelectedLocationName;
            case Field::Theme:
                return &data.Theme;
            case Field::CustomServerID:
                return &data.CustomServerID;
            case Field::DismissedUpdateVersion:
                return &data.DismissedUpdateVersion;
            default:
                return nullptr;
        }
    }

    Where where_ = Where::Start;
    Field field_ = Field::Unknown;
    std::size_t skip_ = 0;  // depth inside a value that no field takes
};

// Bytes that are not UTF-8 become U+FFFD, one per bad byte, as the settings were always read;
// outside strings they stay a syntax error.
std::string replaceInvalidUtf8(std::string_view text) {
    std::string out;
    // A bad byte grows from one byte to three, so a little room is added; the string still grows
    // by itself if that is not enough.
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        // The loop advances by len, so it relies on decode reporting at least one byte even when
        // the input is bad.
        const std::size_t len = utf8::decode(text, i, cp);
        if (cp == static_cast<char32_t>(-1)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::optional<StoreData> parse(std::string_view text, bool& badUtf8) {
    Decoder decoder;
    json::DepthLimit limited(decoder);
    try {
        // The parser talks to the depth limiter, which wraps the decoder. The final true asks for
        // strict parsing, so anything but whitespace after the value is an error.
        const bool ok = Json::sax_parse(text, &limited, nlohmann::json::input_format_t::json, true);
        badUtf8 = decoder.badUtf8;
        if (!ok || !decoder.complete) return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        // badUtf8 is not updated on this path, so the caller keeps the value it passed in.
        return std::nullopt;
    }
    // A member of a local is not moved implicitly on return, so without std::move the whole record
    // would be copied.
    return std::move(decoder.data);
}

}  // namespace

std::optional<StoreData> decodeSettings(std::string_view text) {
    // Only an object or null can be the record: anything else fails before the parser runs.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // Only the first character is judged, so "nonsense" passes and is left to the parser, while a
    // leading byte order mark is refused here.
    if (first == std::string_view::npos || (text[first] != '{' && text[first] != 'n')) return std::nullopt;
    bool badUtf8 = false;
    if (std::optional<StoreData> data = parse(text, badUtf8)) return data;
    // Other errors would fail again in the same way, so only bad UTF-8 earns a second parse.
    if (!badUtf8) return std::nullopt;
    return parse(replaceInvalidUtf8(text), badUtf8);
}

}  // namespace nuo::config
