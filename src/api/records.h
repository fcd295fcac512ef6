#pragma once
// The account service's records as the program receives them and hands them to the page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace nuo::api {

struct User {
    std::string UserID;
    std::string Email;
    double Balance = 0;
    bool IsAppTwoFactor = false;
    bool IsEmailTwoFactor = false;
    bool IsAutoRenewal = false;
    std::string Picture;
    std::string SubscriptionType;
    std::string SubscriptionExpires;
    std::int64_t Period = 0;
    std::string PeriodType;
    bool IsTrial = false;
    std::int64_t DaysLeft = 0;
    bool operator==(const User&) const = default;
};

struct TwoFAInfo {
    bool IsEmailTwoFactor = false;
    bool IsAppTwoFactor = false;
    bool operator==(const TwoFAInfo&) const = default;
};

struct Location {
    std::int64_t ID = 0;
    std::string Name;
    std::string Alpha3;
    std::string Icon;
    bool IsActive = false;
    bool operator==(const Location&) const = default;
};

struct AppSettings {
    std::string Pinned;
    std::string Theme;
    std::string LastConnectedRegion;
    bool operator==(const AppSettings&) const = default;
};

struct Connection {
    std::string AccessURL;
    Location Region;
    bool operator==(const Connection&) const = default;
};

// JSON objects with the service's keys in the records' field order.
nlohmann::ordered_json toJson(const User& u);
nlohmann::ordered_json toJson(const TwoFAInfo& t);
nlohmann::ordered_json toJson(const Location& l);
nlohmann::ordered_json toJson(const AppSettings& s);
nlohmann::ordered_json toJson(const Connection& c);

// Decoding from the service's JSON (null gives the zero record; a value of the wrong type is an
// error carrying the decoder's message).
Result<User> decodeUser(const nlohmann::json& v);
Result<TwoFAInfo> decodeTwoFAInfo(const nlohmann::json& v);
Result<Location> decodeLocation(const nlohmann::json& v);
Result<std::vector<Location>> decodeLocations(const nlohmann::json& v);
Result<AppSettings> decodeAppSettings(const nlohmann::json& v);
Result<Connection> decodeConnection(const nlohmann::json& v);

}  // namespace nuo::api
