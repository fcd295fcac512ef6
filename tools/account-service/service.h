#pragma once
// The dev account service: the account API on several loopback ports at once, and, only when
// asked for on the command line, a loopback control endpoint for tests (fault injection, canned
// answers, request log, codes, accounts, regions and the apps catalogue).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store.h"

namespace nuo::devsvc {

struct Options {
    std::vector<int> ports{8787, 8788, 8789};  // 0: any free port
    std::string dbPath = ":memory:";
    std::string demoEmail = "demo@nuo.local";
    std::string demoPassword = "nuo-demo-pass";
    std::vector<std::pair<std::string, std::string>> regionLinks;  // alpha-3 code, VLESS link
    std::int64_t maxDevices = 5;
    std::string downloadsDir;
    std::optional<int> controlPort;  // set: control endpoint and fault injection enabled
};

// Per-port fault: answers every matching request (or the next `remaining` ones) this way.
struct Fault {
    std::string mode;  // "500", "502", "503", "429", "401", "garbage", "delay"
    int delayMs = 0;
    int remaining = -1;  // -1: until cleared
};

// A canned answer for the next request(s) to method + path.
struct Override {
    std::string method;
    std::string path;
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    int remaining = 1;  // -1: until reset
};

struct LoggedRequest {
    int port = 0;
    std::string method;
    std::string path;
    std::string target;
    std::int64_t arrivalUs = 0;  // since the service started, on a monotonic clock
    nlohmann::json headers;
    std::string body;
    std::uint64_t seq = 0;
};

class Service {
public:
    explicit Service(Options options);
    ~Service();

    // Binds every port (loopback only) and starts serving. False with a message on failure.
    bool start(std::string& error);
    void stop();

    const std::vector<int>& ports() const { return boundPorts_; }
    int controlPort() const { return boundControlPort_; }
    // Printed at start: the demo and second-factor accounts.
    std::vector<std::string> accountLines() const { return accountLines_; }

private:
    void seed();
    void routes(httplib::Server& s);
    void controlRoutes(httplib::Server& s);
    httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res);
    void postRoute(const httplib::Request& req);

    std::optional<Account> sessionAccount(const httplib::Request& req);
    void login(const httplib::Request& req, httplib::Response& res);
    void connection(const httplib::Request& req, httplib::Response& res);
    nlohmann::json userJson(const Account& a) const;
    void issueEmailCode(const Account& a);

    Options options_;
    Store store_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    std::vector<std::unique_ptr<httplib::Server>> servers_;
    std::unique_ptr<httplib::Server> control_;
    std::vector<std::thread> threads_;
    std::vector<int> boundPorts_;
    int boundControlPort_ = -1;
    std::vector<std::string> accountLines_;

    std::mutex mu_;  // guards the members below
    nlohmann::json apps_;
    std::map<int, Fault> faults_;
    std::vector<Override> overrides_;
    std::vector<LoggedRequest> log_;
    std::uint64_t nextSeq_ = 0;
    std::map<std::string, std::string> lastEmailCodes_;  // kept only with the control endpoint
};

}  // namespace nuo::devsvc
