#include "config/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "common/random.h"
#include "config/file_io.h"
#include "config/settings_json.h"

namespace nuo::config {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kDismissWindow = 24 * 60 * 60 * kNanosPerSecond;

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "<path>.tmp.<nanoseconds>"; the number is kept rising within the process so that two saves
// that read the same clock value never share a temporary file.
std::filesystem::path tempPath(const std::filesystem::path& path) {
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = nowNanoseconds();
    std::int64_t prev = last.load(std::memory_order_relaxed);
    std::int64_t next = 0;
    do {
        next = std::max(now, prev + 1);
    } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
    std::filesystem::path tmp = path;
    tmp += ".tmp." + std::to_string(next);
    return tmp;
}

// Writes a temporary file and renames it over target. A temporary file that could not be
// written completely is left behind; one that could not be renamed is deleted.
bool replaceAtomically(const std::filesystem::path& target, std::string_view bytes) {
    const std::filesystem::path tmp = tempPath(target);
    if (!fileio::writeFile(tmp, bytes)) return false;
    if (!fileio::replaceFile(tmp, target)) {
        fileio::removeFile(tmp);
        return false;
    }
    return true;
}

}  // namespace

Store::Store(const std::filesystem::path& dataDir, std::unique_ptr<TokenProtection> protection)
    : path_(dataDir / "settings.json"), protection_(std::move(protection)) {
    load();
}

Store::~Store() {
    if (deviceIDSave_.joinable()) deviceIDSave_.join();
}

std::unique_ptr<Store> NewStore(const std::filesystem::path& dataDir) {
    return std::make_unique<Store>(dataDir);
}

void Store::load() {
    std::optional<std::string> bytes = fileio::readAll(path_);
    if (!bytes) return;
    if (std::optional<StoreData> decoded = decodeSettings(*bytes)) {
        data_ = std::move(*decoded);
        return;
    }
    // The record stays empty, but the user's servers and session in this file are not thrown
    // away unseen: the first save keeps a copy beside the new file.
    if (!bytes->empty()) corrupt_ = std::move(*bytes);
}

template <class F>
void Store::update(F&& change) {
    {
        std::unique_lock lock(mu_);
        change(data_);
        ++version_;
    }
    save();
}

void Store::save() {
    std::string bytes;
    std::uint64_t version = 0;
    {
        std::shared_lock lock(mu_);
        bytes = encodeSettings(data_);
        version = version_;
    }
    std::unique_lock lock(fileMu_);
    if (version > pendingVersion_) {
        pendingVersion_ = version;
        pendingBytes_ = std::move(bytes);
    }
    while (writtenVersion_ < version) {
        if (writing_) {
            fileCv_.wait(lock);
            continue;
        }
        writing_ = true;
        const std::uint64_t writingVersion = pendingVersion_;
        const std::string out = std::move(pendingBytes_);
        std::optional<std::string> backup = std::exchange(corrupt_, std::nullopt);
        lock.unlock();
        try {
            writeRecord(out, backup);
        } catch (...) {  // the store never reports a failed save (only allocation can throw here)
        }
        lock.lock();
        if (backup) corrupt_ = std::move(backup);
        writtenVersion_ = writingVersion;
        writing_ = false;
        fileCv_.notify_all();
    }
}

void Store::writeRecord(const std::string& bytes, std::optional<std::string>& backup) {
    (void)fileio::makeDirs(path_.parent_path());
    if (backup) {
        std::filesystem::path backupPath = path_;
        backupPath += ".corrupt";
        // Until the undecodable file's bytes are safe, it is not replaced.
        if (!replaceAtomically(backupPath, *backup)) return;
        backup.reset();
    }
    replaceAtomically(path_, bytes);
}

std::string Store::Token() const {
    std::string stored;
    {
        std::shared_lock lock(mu_);
        stored = data_.Token;
    }
    if (stored.empty()) return {};
    return protection_->unprotect(stored).text;
}

void Store::SetToken(std::string_view token) {
    std::string stored;
    if (!token.empty()) {
        // A token that cannot be protected is not kept at all.
        if (Result<std::string> protectedToken = protection_->protect(token))
            stored = std::move(*protectedToken);
    }
    update([&](StoreData& d) { d.Token = std::move(stored); });
}

std::string Store::DeviceID() {
    std::unique_lock lock(mu_);
    if (data_.DeviceID.empty()) {
        data_.DeviceID = newUUIDv4();
        ++version_;
        // The identifier never becomes empty again, so this runs at most once per store. The
        // save waits for the lock held here, so the caller is answered first.
        deviceIDSave_ = std::thread([this] { save(); });
    }
    return data_.DeviceID;
}

std::int64_t Store::LocationID() const {
    std::shared_lock lock(mu_);
    return data_.LocationID;
}

void Store::SetLocationID(std::int64_t id) {
    update([&](StoreData& d) { d.LocationID = id; });
}

bool Store::KillSwitch() const {
    std::shared_lock lock(mu_);
    return data_.KillSwitch;
}

void Store::SetKillSwitch(bool on) {
    update([&](StoreData& d) { d.KillSwitch = on; });
}

bool Store::AutoReconnect() const {
    std::shared_lock lock(mu_);
    return data_.AutoReconnect;
}

void Store::SetAutoReconnect(bool on) {
    update([&](StoreData& d) { d.AutoReconnect = on; });
}

std::string Store::SelectedLocationName() const {
    std::shared_lock lock(mu_);
    return data_.SelectedLocationName;
}

void Store::SetSelectedLocationName(std::string_view name) {
    update([&](StoreData& d) { d.SelectedLocationName = name; });
}

std::string Store::LastServerName() const {
    std::shared_lock lock(mu_);
    return data_.LastServerName;
}

void Store::SetLastServerName(std::string_view name) {
    update([&](StoreData& d) { d.LastServerName = name; });
}

std::string Store::Theme() const {
    std::shared_lock lock(mu_);
    return data_.Theme.empty() ? "system" : data_.Theme;
}

void Store::SetTheme(std::string_view theme) {
    update([&](StoreData& d) { d.Theme = theme; });
}

std::vector<CustomServer> Store::CustomServers() const {
    std::shared_lock lock(mu_);
    return data_.CustomServers;
}

CustomServer Store::AddCustomServer(std::string_view name, std::string_view address,
                                    std::string_view accessURL) {
    CustomServer server{newUUIDv4(), std::string(name), std::string(address), std::string(accessURL)};
    update([&](StoreData& d) { d.CustomServers.push_back(server); });
    return server;
}

void Store::RemoveCustomServer(std::string_view id) {
    update([&](StoreData& d) {
        std::erase_if(d.CustomServers, [&](const CustomServer& s) { return s.ID == id; });
        if (d.CustomServerID == id) d.CustomServerID.clear();
    });
}

std::optional<CustomServer> Store::CustomServerByID(std::string_view id) const {
    std::shared_lock lock(mu_);
    for (const CustomServer& s : data_.CustomServers) {
        if (s.ID == id) return s;
    }
    return std::nullopt;
}

void Store::SetCustomServerID(std::string_view id) {
    update([&](StoreData& d) { d.CustomServerID = id; });
}

std::string Store::CustomServerID() const {
    std::shared_lock lock(mu_);
    return data_.CustomServerID;
}

void Store::DismissUpdate(std::string_view version) {
    const std::int64_t seconds = nowNanoseconds() / kNanosPerSecond;
    update([&](StoreData& d) {
        d.DismissedUpdateVersion = version;
        d.DismissedUpdateTime = seconds;
    });
}

bool Store::IsUpdateDismissed(std::string_view version) const {
    std::int64_t stored = 0;
    {
        std::shared_lock lock(mu_);
        if (data_.DismissedUpdateVersion != version) return false;
        stored = data_.DismissedUpdateTime;
    }
    // elapsed = now - stored < 24 h, compared without overflow for any stored second: a time
    // ahead of the clock (the clock was set back) counts as recent.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;
    if (stored > kMax) return true;
    if (stored < kMin) return false;
    return nowNanoseconds() - kDismissWindow < stored * kNanosPerSecond;
}

}  // namespace nuo::config
