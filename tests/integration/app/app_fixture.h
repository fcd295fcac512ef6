#pragma once
// One application object over a real dev account service on loopback (free ports), a settings
// store in a private directory, a tunnel manager over the fake platform, a recording shell and
// an in-memory tray. Every event and every tray update lands in one log, in order.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../../unit/app/fake_tray.h"
#include "app/app.h"
#include "common/json_writer.h"
#include "common/random.h"
#include "fake_vpn_platform.h"
#include "service.h"

namespace nuo::app::testing {

inline std::filesystem::path uniqueDir(const std::string& stem) {
    auto d = std::filesystem::temp_directory_path() / (stem + "-" + newUUIDv4());
    std::filesystem::create_directories(d);
    return d;
}

// The token key file of the store goes to a private place for the whole test program.
// It goes when the test program ends.
inline void privateDataHome() {
    struct Home {
        std::filesystem::path dir = uniqueDir("nuo-app-xdg");
        Home() {
            ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        }
        ~Home() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    };
    static const Home home;
}

class Log {
public:
    void add(std::string s) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }
    // Waits until a line equal to `line` has arrived (10 s at most).
    bool waitFor(const std::string& line) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10),
                            [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

class RecordingShell : public Shell {
public:
    explicit RecordingShell(Log& log) : log_(log) {}
    std::function<void(std::string_view)> onEmit;
    void show() override { log_.add("show"); }
    void hide() override { log_.add("hide"); }
    void setAlwaysOnTop(bool on) override { log_.add(on ? "top on" : "top off"); }
    void emit(std::string_view name, const Json& data) override {
        if (onEmit) onEmit(name);
        log_.add(std::string(name) + " " + json::marshal(data));
    }
    void openURL(std::string_view url) override { log_.add("open " + std::string(url)); }
    void quit() override { log_.add("quit"); }

private:
    Log& log_;
};

// Waits of the update checker (5 s, 1 h) last until the object goes; the exit timers pass at once.
class TestSleeper : public Sleeper {
public:
    bool sleepFor(std::chrono::milliseconds d) override {
        if (d <= std::chrono::seconds(3)) return true;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopped_; });
        return false;
    }
    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

struct DevService {
    std::unique_ptr<devsvc::Service> svc;
    std::filesystem::path downloads = uniqueDir("nuo-app-downloads");

    DevService() {
        devsvc::Options o;
        o.ports = {0, 0, 0};
        o.controlPort = 0;
        o.downloadsDir = downloads.string();
        svc = std::make_unique<devsvc::Service>(o);
        std::string err;
        if (!svc->start(err)) throw std::runtime_error("dev service: " + err);
        // The service's stop() misses a server whose loop has not begun yet, so wait until every
        // port has answered once.
        for (int p : svc->ports()) {
            httplib::Client c("127.0.0.1", p);
            if (!c.Get("/ip")) throw std::runtime_error("dev service not answering");
        }
        control("GET", "/control/requests");
    }
    ~DevService() {
        svc->stop();
        std::error_code ec;
        std::filesystem::remove_all(downloads, ec);
    }
    std::vector<std::string> baseURLs() const {
        std::vector<std::string> v;
        for (int p : svc->ports()) v.push_back("http://127.0.0.1:" + std::to_string(p));
        return v;
    }
    std::string base() const { return baseURLs()[0]; }
    nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
        httplib::Client c("127.0.0.1", svc->controlPort());
        auto r = method == "GET" ? c.Get(path) : c.Post(path, body.dump(), "application/json");
        if (!r) throw std::runtime_error("control request failed: " + path);
        return nlohmann::json::parse(r->body, nullptr, false);
    }
};

struct AppParts {
    std::shared_ptr<FakeVpnPlatform> platform = std::make_shared<FakeVpnPlatform>();
    std::shared_ptr<FakeMenu> menu = std::make_shared<FakeMenu>();
    std::vector<int> exits;
    std::mutex exitMu;
};

class AppFixture : public ::testing::Test {
protected:
    DevService service;
    std::filesystem::path root = uniqueDir("nuo-app-test");
    Log log;
    RecordingShell shell{log};
    TestSleeper sleeper;
    AppParts parts;
    config::Store* store = nullptr;
    std::unique_ptr<App> app;
    std::vector<vpn::Clock::Duration> reconnectDelays{std::chrono::seconds(1), std::chrono::seconds(2)};

    void SetUp() override { privateDataHome(); }
    void TearDown() override {
        sleeper.stop();
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Services a test may adjust before build().
    AppServices services() {
        AppServices s;
        parts.menu = std::make_shared<FakeMenu>();
        s.trayFacility = std::make_unique<FakeTray>(parts.menu);
        s.sleeper = &sleeper;
        s.exitProcess = [this](int code) {
            std::lock_guard lock(parts.exitMu);
            parts.exits.push_back(code);
        };
        s.platformKeys = updatePlatformKeys();
        return s;
    }

    void build(AppServices s) {
        auto client = std::make_unique<api::Client>(api::Client::makeServiceHttpClient(), service.baseURLs(),
                                                    api::Client::Options{3, std::chrono::milliseconds(5), {}});
        std::filesystem::create_directories(root / "bin" / "xray");
        std::ofstream(root / "bin" / "xray" / "xray") << "";
        std::ofstream(root / "bin" / "xray" / "tun2socks") << "";
        vpn::ManagerOptions mo;
        mo.baseDir = (root / "bin").string();
        mo.tempDir = root / "tmp";
        std::filesystem::create_directories(mo.tempDir);
        mo.socksWaitTimeout = std::chrono::seconds(5);
        mo.tunWaitTimeout = std::chrono::seconds(5);
        mo.reconnectDelays = reconnectDelays;
        // SOCKS ports of this test's own: another test's Xray stand-in may take the port between a
        // connect's probe and its bind when both try the same range.
        std::random_device rd;
        mo.portFirst = 20000 + static_cast<int>(rd() % 800) * 50;
        mo.portLast = mo.portFirst + 49;
        auto manager = std::make_unique<vpn::Manager>(parts.platform, mo);
        std::filesystem::create_directories(root / "data");
        auto st = std::make_unique<config::Store>(root / "data");
        store = st.get();
        app = std::make_unique<App>(std::move(client), std::make_unique<vpn::ManagerTunnel>(std::move(manager)), std::move(st),
                                    std::move(s));
    }
    void build() { build(services()); }

    // Builds and starts up; waits for the tray menu to exist.
    void start(AppServices s) {
        build(std::move(s));
        app->startup(&shell);
        parts.menu->onTooltip = [this](const std::string& t) { log.add("tray " + t); };
    }
    void start() { start(services()); }

    std::string login(const std::string& email = "demo@nuo.local") {
        auto u = app->Login(email, "nuo-demo-pass");
        return u ? u->Email : "error: " + u.error().text();
    }
};

inline const char* kGoodLink = "vless://0b2f6a2c-5c3e-4b8e-9d7a-1f2e3d4c5b6a@203.0.113.10:443?security=none&type=tcp#Home";

}  // namespace nuo::app::testing
