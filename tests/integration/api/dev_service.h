#pragma once
// Starts the real dev account service on free loopback ports for one test and talks to its
// control endpoint; stops it again when the test ends.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "platform/http.h"

namespace nuo::testing {

class DevService {
public:
    static constexpr const char* kDemoEmail = "demo@nuo.local";
    static constexpr const char* kPassword = "nuo-demo-pass";
    static constexpr const char* kEmailCodeAccount = "email2fa@nuo.local";
    static constexpr const char* kAppCodeAccount = "app2fa@nuo.local";

    // Empty text on success, else why it did not start.
    std::string start(const std::vector<std::string>& extraArgs = {});
    ~DevService();

    std::vector<int> ports;
    int controlPort = 0;

    std::vector<std::string> baseURLs() const;
    std::string url(int index) const { return baseURLs()[static_cast<std::size_t>(index)]; }
    // A service client over the real transport with the given attempt settings.
    std::unique_ptr<api::Client> client(int maxRetries = 3,
                                        std::chrono::milliseconds baseDelay = std::chrono::milliseconds(500)) const;

    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;
    void fault(int port, const std::string& mode, int count = -1, int delayMs = 0) const;
    void cannedAnswer(const std::string& method, const std::string& path, int status, const std::string& body,
                      int count = 1) const;
    nlohmann::json requests() const;  // the logged requests, oldest first
    void clearLog() const { control("POST", "/control/reset"); }
    std::string emailCode(const std::string& email) const;
    std::string totp(const std::string& email) const;
    std::string output() const;
    // True once the service has printed `text` (waits up to `timeout`).
    bool printed(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::thread drain_;
    mutable std::mutex outMu_;
    std::string out_;
    std::shared_ptr<platform::HttpClient> http_ = platform::newHttpClient();
};

// A loopback port that refuses connections: bound, never listening, for as long as it lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    int port = 0;

private:
    int fd_ = -1;
};

}  // namespace nuo::testing
