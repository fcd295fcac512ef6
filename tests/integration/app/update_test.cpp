#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/linux/ed25519_trust.h"
#include "app_fixture.h"

namespace nuo::app::testing {
namespace {

using Lines = std::vector<std::string>;

// A fresh Ed25519 key pair for the test: signs files, gives the raw public key.
class Signer {
public:
    Signer() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Signer() { EVP_PKEY_free(key_); }
    std::string publicKey() const {
        std::string raw(32, '\0');
        size_t len = raw.size();
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
        return raw;
    }
    std::string sign(const std::string& msg) const {
        std::string sig(64, '\0');
        size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }

private:
    EVP_PKEY* key_ = nullptr;
};

class UpdateFixture : public AppFixture {
protected:
    Signer signer;
    std::vector<std::filesystem::path> madeDirs;

    AppServices updateServices() {
        auto s = services();
        s.trustCheck = [key = signer.publicKey()](std::shared_ptr<platform::HttpClient> http) {
            return std::make_unique<Ed25519TrustCheck>(key, std::move(http));
        };
        s.downloadDir = [this]() -> Result<std::filesystem::path> {
            auto d = makePrivateDownloadDir();
            if (d) madeDirs.push_back(*d);
            return d;
        };
        return s;
    }
    void TearDown() override {
        AppFixture::TearDown();
        std::error_code ec;
        for (auto& d : madeDirs) std::filesystem::remove_all(d, ec);
    }
    void offer(const std::string& platform, const std::string& version, const std::vector<std::string>& urls = {"u"}) {
        service.control("POST", "/control/apps", {{"platform", platform}, {"version", version}, {"download_urls", urls}});
    }
    std::string put(const std::string& name, const std::string& bytes) {
        std::ofstream(service.downloads / name, std::ios::binary) << bytes;
        return service.base() + "/downloads/" + name;
    }
};

std::string describe(const std::optional<UpdateInfo>& u) {
    if (!u) return "null";
    return json::marshal(toJson(*u));
}

TEST_F(UpdateFixture, CheckForUpdateComparesWithTheProgramVersion) {
    start(updateServices());
    struct Case {
        const char* version;
        bool offered;
    } cases[] = {{"3.0.0", false}, {"3.0.1", true}, {"10.0.0", true}, {"3.0.0.9", false}, {"v3.1.0", false}};
    for (const auto& c : cases) {
        offer("LINUX_64", c.version, {"a", "b"});
        auto got = app->CheckForUpdate();
        EXPECT_EQ(describe(got), c.offered ? std::string("{\"version\":\"") + c.version + "\",\"download_urls\":[\"a\",\"b\"]}"
                                           : "null")
            << c.version;
    }
    EXPECT_EQ(log.take(), Lines{});  // no window, no event

    service.control("POST", "/control/override", {{"method", "GET"}, {"path", "/apps"}, {"status", 200},
                                                  {"body", R"({"success":true,"content":[1,2]})"}, {"count", 1}});
    EXPECT_EQ(describe(app->CheckForUpdate()), "null");
}

TEST_F(UpdateFixture, Win64BeforeWin32) {
    auto s = updateServices();
    static constexpr std::array<std::string_view, 2> kWin{"WIN_64", "WIN_32"};
    s.platformKeys = kWin;
    start(std::move(s));
    offer("WIN_32", "3.5.0", {"x86"});
    offer("WIN_64", "3.4.0", {"x64"});
    EXPECT_EQ(describe(app->CheckForUpdate()), R"({"version":"3.4.0","download_urls":["x64"]})");
}

TEST_F(UpdateFixture, DismissalWindow) {
    start(updateServices());
    offer("LINUX_64", "3.1.0");
    app->checkForUpdateInternal();
    EXPECT_EQ(log.take(), (Lines{"show", "top on", "top off", R"(update:available {"version":"3.1.0","download_urls":["u"]})"}));

    app->DismissUpdate();
    app->checkForUpdateInternal();
    EXPECT_EQ(log.take(), Lines{});
    EXPECT_EQ(describe(app->CheckForUpdate()), R"({"version":"3.1.0","download_urls":["u"]})");  // not consulted here

    offer("LINUX_64", "3.2.0");  // a different newer version comes at once
    app->checkForUpdateInternal();
    EXPECT_EQ(log.take().size(), 4u);
}

TEST_F(UpdateFixture, DismissedDayAgoIsOfferedAgainByTheHourlyCheck) {
    std::filesystem::create_directories(root / "data");
    auto longAgo = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() -
                                                                    std::chrono::hours(25))
                       .count();
    std::ofstream(root / "data" / "settings.json")
        << R"({"dismissedUpdateVersion":"3.1.0","dismissedUpdateTime":)" << longAgo << "}";
    offer("LINUX_64", "3.1.0");

    // The schedule: 5 s, then hourly; the third wait ends the checker.
    struct TwoChecks : Sleeper {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::chrono::milliseconds> waits;
        bool stopped = false;
        bool sleepFor(std::chrono::milliseconds d) override {
            std::unique_lock lock(mu);
            waits.push_back(d);
            if (d <= std::chrono::seconds(3) || waits.size() <= 2) return true;
            cv.wait(lock, [&] { return stopped; });
            return false;
        }
        void stop() {
            std::lock_guard lock(mu);
            stopped = true;
            cv.notify_all();
        }
    } sched;
    auto s = updateServices();
    s.sleeper = &sched;
    start(std::move(s));
    ASSERT_TRUE(log.waitFor(R"(update:available {"version":"3.1.0","download_urls":["u"]})"));
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(sched.mu);
            if (sched.waits.size() == 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sched.stop();
    app.reset();
    EXPECT_EQ(sched.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::hours(1),
                                                                   std::chrono::hours(1)}));
    auto lines = log.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), R"(update:available {"version":"3.1.0","download_urls":["u"]})"), 2);
}

TEST_F(UpdateFixture, InstallTriesEveryAddressAndStartsTheSignedOne) {
    auto marker = root / "installer-ran";
    // Written aside and renamed, so the marker appears only with its whole line in it.
    std::string script = "#!/bin/sh\necho \"$@\" > '" + marker.string() + ".part' && mv '" + marker.string() + ".part' '" +
                         marker.string() + "'\n#";
    script.append(kInstallerMinSize, 'x');
    script += "\n";
    std::string good = put("setup.run", script);
    std::ofstream(service.downloads / "setup.run.sig", std::ios::binary) << signer.sign(script);
    std::string small = put("small.run", "#!/bin/sh\n");
    std::ofstream(service.downloads / "small.run.sig", std::ios::binary) << signer.sign("#!/bin/sh\n");
    std::string missing = service.base() + "/downloads/missing.run";

    start(updateServices());
    EXPECT_EQ(app->InstallUpdate().text(), "no update available");
    offer("LINUX_64", "3.1.0", {});
    ASSERT_EQ(describe(app->CheckForUpdate()), "null");  // no address: nothing offered

    auto cs = app->AddCustomServer("Own", kGoodLink);
    ASSERT_TRUE(app->ConnectCustomServer(cs->ID).ok());
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Connected"));
    log.take();

    offer("LINUX_64", "3.1.0", {missing, small, good});
    ASSERT_NE(describe(app->CheckForUpdate()), "null");
    ASSERT_TRUE(app->InstallUpdate().ok());
    EXPECT_EQ(app->GetVPNStatus().State, "disconnected");
    EXPECT_EQ(log.take(), Lines{});  // the installer's disconnect emits nothing
    ASSERT_EQ(madeDirs.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(madeDirs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::filesystem::file_size(madeDirs[0] / "NUO-VPN-Setup"), script.size());
    for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(marker);
    std::string args;
    std::getline(in, args);
    EXPECT_EQ(args, "--silent");
    sleeper.stop();
    app.reset();
    EXPECT_EQ(parts.exits, std::vector<int>{0});
}

TEST_F(UpdateFixture, InstallRefusesWhatIsNotUsable) {
    std::string big(kInstallerMinSize + 10, 'y');
    std::string forged = put("forged.run", big);
    std::ofstream(service.downloads / "forged.run.sig", std::ios::binary) << signer.sign(big + "changed");
    std::string unsigned_ = put("unsigned.run", big);
    std::string small = put("small.run", "tiny");
    std::ofstream(service.downloads / "small.run.sig", std::ios::binary) << signer.sign("tiny");

    start(updateServices());
    auto cs = app->AddCustomServer("Own", kGoodLink);
    ASSERT_TRUE(app->ConnectCustomServer(cs->ID).ok());
    ASSERT_TRUE(log.waitFor("tray NUO VPN - Connected"));

    offer("LINUX_64", "3.1.0", {forged, unsigned_, small, "http://127.0.0.1:1/closed"});
    ASSERT_NE(describe(app->CheckForUpdate()), "null");
    EXPECT_EQ(app->InstallUpdate().text(), "failed to download update");
    EXPECT_EQ(app->GetVPNStatus().State, "connected");  // the tunnel is untouched
    ASSERT_EQ(madeDirs.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(madeDirs[0]));  // nothing left behind
    EXPECT_TRUE(parts.exits.empty());
}

}  // namespace
}  // namespace nuo::app::testing
