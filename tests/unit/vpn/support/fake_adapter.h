#pragma once
// The network adapters, as the tun2socks stand-in announces them: a marker file per adapter in a
// directory of their own, named as the adapter and holding the pid of the program that made it.
// Every adapter found there has index 42. Logs "configureTUNBatch ..." and "getAdapterStats NAME".
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "event_log.h"
#include "vpn/adapter.h"

namespace nuo::vpn::testing {

class FakeAdapter final : public Adapter {
public:
    FakeAdapter(EventLog& log, std::filesystem::path markerDir) : log_(log), markerDir_(std::move(markerDir)) {}

    // Behaviour, set before use.
    std::atomic<bool> interfaceUp{true};  // what isInterfaceUp answers for any index
    Error configureError;                 // what configureTUNBatch answers
    // Called inside configureTUNBatch (e.g. to hold a connect there).
    std::function<void()> onConfigure;
    std::atomic<bool> statsFail{false};
    std::atomic<int64_t> statsReceived{0}, statsSent{0};

    // Where the stand-in writes its markers (its NUO_STANDIN_IFDIR).
    const std::filesystem::path& markerDir() const { return markerDir_; }
    // The tunnel's adapter goes with the program that made it, never with a newer one's.
    void programEnded(pid_t pid);

    bool interfaceExists(std::string_view name) override;
    Result<uint32_t> getInterfaceIndex(std::string_view name) override;
    bool isInterfaceUp(uint32_t ifIndex) override;
    Result<uint32_t> configureTUNBatch(std::string_view name, std::string_view address, std::string_view prefixLength,
                                       std::string_view gateway, const std::vector<std::string>& dnsServers) override;
    Result<AdapterStats> getAdapterStats(std::string_view name) override;

private:
    EventLog& log_;
    const std::filesystem::path markerDir_;
    std::mutex mu_;  // one reader and remover of a marker at a time
};

}  // namespace nuo::vpn::testing
