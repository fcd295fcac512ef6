#pragma once
// Signing in with an optional second factor, the signed-in account, regions, the account's
// settings and connection requests, all over the service client.
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "api/secret.h"
#include "common/error.h"

namespace nuo::api {

class AuthManager {
public:
    explicit AuthManager(Client& client);  // not owned; must outlive the manager

    Result<User> Login(const std::string& email, const std::string& password);
    Result<void> SendEmailCode();
    Result<User> Verify2FA(const std::string& code, const std::string& verifyType);
    Result<User> VerifyEmailCode(const std::string& code) { return Verify2FA(code, "email"); }
    Result<User> VerifyAppCode(const std::string& code) { return Verify2FA(code, "app"); }
    std::optional<TwoFAInfo> GetPending2FA() const;

    Result<User> FetchUser();
    std::optional<User> GetUser() const;
    Result<User> RestoreToken(const std::string& token);
    void Logout();

    Result<std::vector<Location>> GetLocations();
    AppSettings GetAppSettings();
    Result<void> SaveAppSettings(const std::string& pinned);
    Result<Connection> GetConnection(std::int64_t regionId, const std::string& deviceId);

private:
    Result<User> handleLoginResponse(const std::optional<nlohmann::json>& content);
    // The second-factor request body for the pending login; nullopt when there is none.
    std::optional<nlohmann::ordered_json> pendingLoginBody(const std::string& verifyType) const;
    void clearPending();

    Client& client_;
    mutable std::shared_mutex mu_;
    std::optional<User> user_;
    std::string pendingEmail_;
    SecretString pendingPassword_;
    std::optional<TwoFAInfo> pending2FA_;
};

}  // namespace nuo::api
