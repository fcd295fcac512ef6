#pragma once
// The service's data in SQLite: accounts, sessions, e-mailed codes, per-account settings,
// devices and regions. Every method is safe to call from several threads.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "secrets.h"
#include "sqlite.h"

namespace nuo::devsvc {

struct Account {
    std::string id;
    std::string email;
    PasswordHash password;
    bool emailTwoFactor = false;
    bool appTwoFactor = false;
    std::string totpKey;  // raw bytes of the authenticator secret
    bool blocked = false;
    double balance = 0;
    std::string subscriptionType = "premium";
    std::string subscriptionExpiresAt;
    std::int64_t period = 1;
    std::string periodType = "month";
    bool isTrial = false;
    bool autoRenewal = false;
    std::string picture;
};

struct Region {
    std::int64_t id = 0;
    std::string name;
    std::string alpha3;
    std::string icon;
    bool active = true;
    std::string link;
};

struct Settings {
    std::string pinned;
    std::string theme;
    std::string lastConnectedRegion;
};

class Store {
public:
    explicit Store(const std::string& path);

    // Creates the account or replaces the one with the same e-mail (its sessions end).
    void putAccount(const Account& a);
    std::optional<Account> accountByEmail(const std::string& email);
    std::optional<Account> accountById(const std::string& id);

    // Only a hash of the token is kept.
    std::string createSession(const std::string& accountId);
    std::optional<std::string> sessionAccount(const std::string& token);

    void putEmailCode(const std::string& accountId, const std::string& code, std::int64_t expiresUnix);
    // Single use; false for a wrong, spent or expired code.
    bool takeEmailCode(const std::string& accountId, const std::string& code, std::int64_t nowUnix);

    Settings settings(const std::string& accountId);
    void saveSettings(const std::string& accountId, const Settings& s);

    // Registers the device; false when the account already has `limit` other devices.
    bool useDevice(const std::string& accountId, const std::string& deviceId, std::int64_t limit);

    std::vector<Region> regions(std::int64_t limit);
    std::optional<Region> region(std::int64_t id);
    void replaceRegions(const std::vector<Region>& regions);
    bool setRegionLink(const std::string& alpha3, const std::string& link);

private:
    Account readAccount(Statement& s);
    std::mutex mu_;
    Database db_;
};

}  // namespace nuo::devsvc
