#include "api/records.h"

#include "api/json_decode.h"

namespace nuo::api {

using detail::ObjectReader;

nlohmann::ordered_json toJson(const User& u) {
    nlohmann::ordered_json j;
    j["userId"] = u.UserID;
    j["email"] = u.Email;
    j["balance"] = u.Balance;
    j["isAppTwoFactor"] = u.IsAppTwoFactor;
    j["isEmailTwoFactor"] = u.IsEmailTwoFactor;
    j["isAutoRenewal"] = u.IsAutoRenewal;
    j["picture"] = u.Picture;
    j["subscriptionType"] = u.SubscriptionType;
    j["subscriptionExpiresAt"] = u.SubscriptionExpires;
    j["period"] = u.Period;
    j["periodType"] = u.PeriodType;
    j["isTrial"] = u.IsTrial;
    j["daysLeft"] = u.DaysLeft;
    return j;
}

nlohmann::ordered_json toJson(const TwoFAInfo& t) {
    nlohmann::ordered_json j;
    j["isEmailTwoFactor"] = t.IsEmailTwoFactor;
    j["isAppTwoFactor"] = t.IsAppTwoFactor;
    return j;
}

nlohmann::ordered_json toJson(const Location& l) {
    nlohmann::ordered_json j;
    j["id"] = l.ID;
    j["name"] = l.Name;
    j["alpha3code"] = l.Alpha3;
    j["icon"] = l.Icon;
    j["isActive"] = l.IsActive;
    return j;
}

nlohmann::ordered_json toJson(const AppSettings& s) {
    nlohmann::ordered_json j;
    j["pinned"] = s.Pinned;
    j["theme"] = s.Theme;
    j["lastConnectedRegion"] = s.LastConnectedRegion;
    return j;
}

nlohmann::ordered_json toJson(const Connection& c) {
    nlohmann::ordered_json j;
    j["access_url"] = c.AccessURL;
    j["region"] = toJson(c.Region);
    return j;
}

Result<User> decodeUser(const nlohmann::json& v) {
    User u;
    ObjectReader r(v, "User");
    r.text("userId", u.UserID);
    r.text("email", u.Email);
    r.number("balance", u.Balance);
    r.boolean("isAppTwoFactor", u.IsAppTwoFactor);
    r.boolean("isEmailTwoFactor", u.IsEmailTwoFactor);
    r.boolean("isAutoRenewal", u.IsAutoRenewal);
    r.text("picture", u.Picture);
    r.text("subscriptionType", u.SubscriptionType);
    r.text("subscriptionExpiresAt", u.SubscriptionExpires);
    r.int64("period", u.Period);
    r.text("periodType", u.PeriodType);
    r.boolean("isTrial", u.IsTrial);
    r.int64("daysLeft", u.DaysLeft);
    if (r.error()) return fail(r.error());
    return u;
}

Result<TwoFAInfo> decodeTwoFAInfo(const nlohmann::json& v) {
    TwoFAInfo t;
    ObjectReader r(v, "TwoFAInfo");
    r.boolean("isEmailTwoFactor", t.IsEmailTwoFactor);
    r.boolean("isAppTwoFactor", t.IsAppTwoFactor);
    if (r.error()) return fail(r.error());
    return t;
}

Result<Location> decodeLocation(const nlohmann::json& v) {
    Location l;
    ObjectReader r(v, "Location");
    r.int64("id", l.ID);
    r.text("name", l.Name);
    r.text("alpha3code", l.Alpha3);
    r.text("icon", l.Icon);
    r.boolean("isActive", l.IsActive);
    if (r.error()) return fail(r.error());
    return l;
}

Result<std::vector<Location>> decodeLocations(const nlohmann::json& v) {
    std::vector<Location> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return fail(detail::typeError(v, "[]Location"));
    for (const auto& item : v) {
        auto l = decodeLocation(item);
        if (!l) return fail(l.error());
        out.push_back(std::move(*l));
    }
    return out;
}

Result<AppSettings> decodeAppSettings(const nlohmann::json& v) {
    AppSettings s;
    ObjectReader r(v, "AppSettings");
    r.text("pinned", s.Pinned);
    r.text("theme", s.Theme);
    r.text("lastConnectedRegion", s.LastConnectedRegion);
    if (r.error()) return fail(r.error());
    return s;
}

Result<Connection> decodeConnection(const nlohmann::json& v) {
    Connection c;
    ObjectReader r(v, "Connection");
    r.text("access_url", c.AccessURL);
    if (const nlohmann::json* region = r.raw("region"); region && !r.error()) {
        auto l = decodeLocation(*region);
        if (!l) r.setError(l.error());
        else c.Region = std::move(*l);
    }
    if (r.error()) return fail(r.error());
    return c;
}

}  // namespace nuo::api
