#pragma once
// The settings store: everything the client remembers between runs, kept in memory and written
// to "settings.json" in the data directory after every change.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/token_protection.h"

namespace nuo::config {

// One user-added server.
struct CustomServer {
    std::string ID;
    std::string Name;
    std::string Address;
    std::string AccessURL;

    bool operator==(const CustomServer&) const = default;
};

// {"id","name","address","accessUrl"}: the form in which the front end receives it.
nlohmann::ordered_json toJson(const CustomServer& server);

// The persisted record, fields in the order of the file's keys.
struct StoreData {
    std::string Token;  // protected form
    std::string DeviceID;
    std::int64_t LocationID = 0;
    bool KillSwitch = false;
    std::string LastServerName;
    std::string SelectedLocationName;
    std::string Theme;
    std::vector<CustomServer> CustomServers;
    std::string CustomServerID;
    std::string DismissedUpdateVersion;
    std::int64_t DismissedUpdateTime = 0;
    // Automatic reconnect after a drop: on unless the file says "autoReconnect": false, so that
    // files written before the setting existed keep it on.
    bool AutoReconnect = true;

    bool operator==(const StoreData&) const = default;
};

// Every method may be called from any thread. None reports an error: a save that fails leaves
// the previous file in place and the change in memory.
class Store {
public:
    // Reads <dataDir>/settings.json; does not create the directory.
    explicit Store(const std::filesystem::path& dataDir,
                   std::unique_ptr<TokenProtection> protection = platformTokenProtection());
    ~Store();  // waits for a device-identifier save still running
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::string Token() const;
    void SetToken(std::string_view token);
    std::string DeviceID();
    std::int64_t LocationID() const;
    void SetLocationID(std::int64_t id);
    bool KillSwitch() const;
    void SetKillSwitch(bool on);
    bool AutoReconnect() const;
    void SetAutoReconnect(bool on);
    std::string SelectedLocationName() const;
    void SetSelectedLocationName(std::string_view name);
    std::string LastServerName() const;
    void SetLastServerName(std::string_view name);
    std::string Theme() const;  // "system" when none is stored
    void SetTheme(std::string_view theme);
    std::vector<CustomServer> CustomServers() const;
    CustomServer AddCustomServer(std::string_view name, std::string_view address, std::string_view accessURL);
    void RemoveCustomServer(std::string_view id);
    std::optional<CustomServer> CustomServerByID(std::string_view id) const;
    void SetCustomServerID(std::string_view id);
    std::string CustomServerID() const;
    void DismissUpdate(std::string_view version);
    bool IsUpdateDismissed(std::string_view version) const;

private:
    void load();
    void save();
    // Applies change to data_ under the write lock, then saves.
    template <class F>
    void update(F&& change);
    // Writes one encoded record (and, the first time, the backup of an undecodable file).
    void writeRecord(const std::string& bytes, std::optional<std::string>& backup);

    const std::filesystem::path path_;
    const std::unique_ptr<TokenProtection> protection_;

    mutable std::shared_mutex mu_;
    StoreData data_;
    std::uint64_t version_ = 0;  // bumped by every change; orders the saves
    std::thread deviceIDSave_;

    // Saves run one writer at a time: a save hands its encoding to whichever save is writing,
    // and the writer always writes the newest encoding, so an older record never lands last.
    std::mutex fileMu_;
    std::condition_variable fileCv_;
    bool writing_ = false;
    std::uint64_t pendingVersion_ = 0;
    std::string pendingBytes_;
    std::uint64_t writtenVersion_ = 0;
    // The bytes of a settings file that could not be decoded, kept once before it is replaced.
    std::optional<std::string> corrupt_;
};

std::unique_ptr<Store> NewStore(const std::filesystem::path& dataDir);

}  // namespace nuo::config
