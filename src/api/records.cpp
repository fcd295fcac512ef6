/*
 * Converts the service's records to and from JSON by tables that pair a JSON name with a pointer
 * to a member. writeFields and readFields unfold a table at compile time, and the readField
 * overloads choose the reader call by the member's C++ type. A new table row therefore extends
 * both directions at once. Connection nests a Location and is handled by hand. A decoder returns a
 * complete record or the first error, not a half-filled record.
 */
#include "api/records.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "api/json_decode.h"

namespace nuo::api {

using detail::ObjectReader;

namespace {

// One member of a record under its JSON name.
template <class R, class T>
struct Field {
    // Not copied: the tables point at string literals, which live as long as the program.
    const char* key;
    T R::*member;
};
// Spelled out for compilers without deduction for aggregates (clang 16, the fuzz build).
template <class R, class T>
Field(const char*, T R::*) -> Field<R, T>;

// Each record's members in field order: one list serves writing and reading.
constexpr std::tuple kUserFields{
    Field{"userId", &User::UserID},
    Field{"email", &User::Email},
    Field{"balance", &User::Balance},
    Field{"isAppTwoFactor", &User::IsAppTwoFactor},
    Field{"isEmailTwoFactor", &User::IsEmailTwoFactor},
    Field{"isAutoRenewal", &User::IsAutoRenewal},
    Field{"picture", &User::Picture},
    Field{"subscriptionType", &User::SubscriptionType},
    Field{"subscriptionExpiresAt", &User::SubscriptionExpires},
    Field{"period", &User::Period},
    Field{"periodType", &User::PeriodType},
    Field{"isTrial", &User::IsTrial},
    Field{"daysLeft", &User::DaysLeft},
};
constexpr std::tuple kTwoFAFields{
    Field{"isEmailTwoFactor", &TwoFAInfo::IsEmailTwoFactor},
    Field{"isAppTwoFactor", &TwoFAInfo::IsAppTwoFactor},
};
// The JSON name is what the service sees, so a member can be renamed freely while its key, such as
// "alpha3code" for Alpha3, must stay.
constexpr std::tuple kLocationFields{
    Field{"id", &Location::ID},
    Field{"name", &Location::Name},
    Field{"alpha3code", &Location::Alpha3},
    Field{"icon", &Location::Icon},
    Field{"isActive", &Location::IsActive},
};
constexpr std::tuple kAppSettingsFields{
    Field{"pinned", &AppSettings::Pinned},
    Field{"theme", &AppSettings::Theme},
    Field{"lastConnectedRegion", &AppSettings::LastConnectedRegion},
};

// The overloads bind by non-const reference, so a table row whose member has another type, such as
// int, fails to compile instead of being converted.
void readField(ObjectReader& r, const char* key, std::string& out) {
    r.text(key, out);
}
void readField(ObjectReader& r, const char* key, bool& out) {
    r.boolean(key, out);
}
void readField(ObjectReader& r, const char* key, std::int64_t& out) {
    r.int64(key, out);
}
void readField(ObjectReader& r, const char* key, double& out) {
    r.number(key, out);
}

template <class R, class... T>
nlohmann::ordered_json writeFields(const R& rec, const std::tuple<Field<R, T>...>& fields) {
    nlohmann::ordered_json j;
    // The comma fold runs left to right and ordered_json keeps insertion order, so the output
    // follows the table's order.
    std::apply([&](const auto&... f) { ((j[f.key] = rec.*f.member), ...); }, fields);
    return j;
}

template <class R, class... T>
Result<R> readFields(const nlohmann::json& v, std::string_view record,
                     const std::tuple<Field<R, T>...>& fields) {
    // A member that is absent or null in the JSON keeps the value it has here.
    R rec;
    ObjectReader r(v, record);
    // The fold visits each row even after an error; the reader ignores the later ones, so the
    // first error is the one returned.
    std::apply([&](const auto&... f) { (readField(r, f.key, rec.*f.member), ...); }, fields);
    if (r.error()) return fail(r.error());
    return rec;
}

}  // namespace

nlohmann::ordered_json toJson(const User& u) {
    return writeFields(u, kUserFields);
}
nlohmann::ordered_json toJson(const TwoFAInfo& t) {
    return writeFields(t, kTwoFAFields);
}
nlohmann::ordered_json toJson(const Location& l) {
    return writeFields(l, kLocationFields);
}
nlohmann::ordered_json toJson(const AppSettings& s) {
    return writeFields(s, kAppSettingsFields);
}

nlohmann::ordered_json toJson(const Connection& c) {
    nlohmann::ordered_json j;
    j["access_url"] = c.AccessURL;
    // The region is always written as a nested object, also when it was absent on reading.
    j["region"] = toJson(c.Region);
    return j;
}

Result<User> decodeUser(const nlohmann::json& v) {
    return readFields(v, "User", kUserFields);
}
Result<TwoFAInfo> decodeTwoFAInfo(const nlohmann::json& v) {
    return readFields(v, "TwoFAInfo", kTwoFAFields);
}
Result<Location> decodeLocation(const nlohmann::json& v) {
    return readFields(v, "Location", kLocationFields);
}

Result<std::vector<Location>> decodeLocations(const nlohmann::json& v) {
    std::vector<Location> out;
    // Null counts as an empty list, while any other value that is not an array is an error.
    if (v.is_null()) return out;
    if (!v.is_array()) return fail(detail::typeError(v, "[]Location"));
    for (const auto& item : v) {
        auto l = decodeLocation(item);
        // One bad element rejects the whole list, and the elements already read are dropped.
        if (!l) return fail(l.error());
        out.push_back(std::move(*l));
    }
    return out;
}

Result<AppSettings> decodeAppSettings(const nlohmann::json& v) {
    return readFields(v, "AppSettings", kAppSettingsFields);
}

// An empty access_url is accepted at this level; GetConnection is where it is refused.
Result<Connection> decodeConnection(const nlohmann::json& v) {
    Connection c;
    ObjectReader r(v, "Connection");
    r.text("access_url", c.AccessURL);
    // An absent or null region leaves the default Location. After an error in access_url the
    // region is not decoded at all.
    if (const nlohmann::json* region = r.raw("region"); region && !r.error()) {
        auto l = decodeLocation(*region);
        // Passes the nested error on unchanged, so its text names Location and the member there,
        // not Connection.
        if (!l) r.setError(l.error());
        else c.Region = std::move(*l);
    }
    if (r.error()) return fail(r.error());
    return c;
}

}  // namespace nuo::api
