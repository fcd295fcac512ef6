#pragma once
// The update checker's pure parts: the version comparison, the catalogue search and the schedule.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_convert.h"
#include "common/error.h"

namespace nuo::app {

struct UpdateInfo {
    std::string Version;
    std::vector<std::string> DownloadURLs;
};
Json toJson(const UpdateInfo& u);

// Compares the first three dot-separated parts as decimal numbers; a missing or non-numeric
// part reads as 0.
bool isNewerVersion(std::string_view candidate, std::string_view current);

// Searches the "/apps" content for the main application's latest version: entries of type
// "MAIN_APP" in order, then each platform key in the order given (compared ignoring case), then
// versions marked latest with a version text, collecting every source's addresses.
// nullopt when nothing is offered; "parse apps response: <reason>" when the content has the wrong shape.
Result<std::optional<UpdateInfo>> findUpdate(std::string_view content, std::span<const std::string_view> platformKeys);

// Sleeps that a stop request cuts short. sleepFor answers false once stopped.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual bool sleepFor(std::chrono::milliseconds d) = 0;
};

class StoppableSleeper final : public Sleeper {
public:
    bool sleepFor(std::chrono::milliseconds d) override;
    void stop();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

inline constexpr std::chrono::milliseconds kFirstCheckDelay{5000};
inline constexpr std::chrono::milliseconds kCheckInterval{3600 * 1000};

// 5 s, one check, then one check an hour after the end of the previous one, until stopped.
void runUpdateChecker(Sleeper& sleeper, const std::function<void()>& check);

}  // namespace nuo::app
