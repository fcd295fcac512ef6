/*
 * Drives the application's update path from the offer to the installer's start, against a local
 * service and with a signing key made for the test. A test publishes an offer through the
 * service's control address, lets the application check for it, and then dismisses or installs it.
 * Results are read from return values, the event log, the download directories made and the
 * recorded exits. Replaced services and stored settings must be in place before start(), because
 * the application takes them up there.
 */
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "app/linux/ed25519_trust.h"
#include "app_fixture.h"
#include "ed25519_signer.h"

namespace nuo::app::testing {
namespace {

using nuo::testing::Signer;

using Lines = std::vector<std::string>;

// Adds to the application fixture a trust check bound to the test's own key, a record of download
// directories, and helpers to publish offers and files.
class UpdateFixture : public AppFixture {
protected:
    // The application gets only the public key; tests sign with this object to make a download
    // acceptable.
    Signer signer;
    std::vector<std::filesystem::path> madeDirs;

    AppServices updateServices() {
        auto s = services();
        s.trustCheck = [key = signer.publicKey()](std::shared_ptr<platform::HttpClient> http) {
            return std::make_unique<Ed25519TrustCheck>(key, std::move(http));
        };
        // Still makes the real private directory, but notes its path so that tests can look at its
        // mode, its content or its removal. The lambda holds `this`, so the application must be
        // gone before the fixture is.
        s.downloadDir = [this]() -> Result<std::filesystem::path> {
            auto d = makePrivateDownloadDir();
            if (d) madeDirs.push_back(*d);
            return d;
        };
        return s;
    }
    // The base fixture is taken down before the directories are deleted. The error code keeps
    // remove_all from throwing, so one failure does not stop the rest of the clean-up.
    void TearDown() override {
        AppFixture::TearDown();
        std::error_code ec;
        for (auto& d : madeDirs) std::filesystem::remove_all(d, ec);
    }
    // A later offer for the same platform takes the earlier one's place, while offers for
    // different platforms stand side by side; the tests rely on both.
    void offer(const std::string& platform, const std::string& version, const std::vector<std::string>& urls = {"u"}) {
        service.control("POST", "/control/apps", {{"platform", platform}, {"version", version}, {"download_urls", urls}});
    }
    std::string put(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its address is handed out.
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
        // 10.0.0 shows that the parts are compared as numbers, since as text "10" sorts before
        // "3". An equal version, a fourth part or a leading "v" brings no offer.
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

    // A successful answer whose content is a list of numbers instead of offers: it must count as
    // no update. The override serves one request only.
    service.control("POST", "/control/override", {{"method", "GET"}, {"path", "/apps"}, {"status", 200},
                                                  {"body", R"({"success":true,"content":[1,2]})"}, {"count", 1}});
    EXPECT_EQ(describe(app->CheckForUpdate()), "null");
}

TEST_F(UpdateFixture, Win64BeforeWin32) {
    auto s = updateServices();
    static constexpr std::array<std::string_view, 2> kWin{"WIN_64", "WIN_32"};
    s.platformKeys = kWin;
    start(std::move(s));
    // The 32-bit offer has the higher version on purpose: the order of the platform keys decides,
    // not the version.
    offer("WIN_32", "3.5.0", {"x86"});
    offer("WIN_64", "3.4.0", {"x64"});
    EXPECT_EQ(describe(app->CheckForUpdate()), R"({"version":"3.4.0","download_urls":["x64"]})");
}

TEST_F(UpdateFixture, DismissalWindow) {
    start(updateServices());
    offer("LINUX_64", "3.1.0");
    // Called directly instead of waiting for the schedule. Unlike CheckForUpdate(), this path
    // honours the dismissal, raises the window and emits the event.
    app->checkForUpdateInternal();
    EXPECT_EQ(log.take(), (Lines{"show", "top on", "top off", R"(update:available {"version":"3.1.0","download_urls":["u"]})"}));

    app->DismissUpdate();
    app->checkForUpdateInternal();
    EXPECT_EQ(log.take(), Lines{});
    EXPECT_EQ(describe(app->CheckForUpdate()), R"({"version":"3.1.0","download_urls":["u"]})");  // not consulted here

    offer("LINUX_64", "3.2.0");  // a different newer version comes at once
    app->checkForUpdateInternal();
    // The same four lines as for the first offer: show, top on, top off and the event.
    EXPECT_EQ(log.take().size(), 4u);
}

TEST_F(UpdateFixture, DismissedDayAgoIsOfferedAgainByTheHourlyCheck) {
    std::filesystem::create_directories(root / "data");
    // Twenty-five hours is one hour past the day for which a dismissal holds.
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
        // Notes the wait and returns at once for the first two, so 5 s and 1 h pass in no time and
        // two checks run. The third blocks until stop() and then returns false.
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
    // The third wait is entered only after the second check, so seeing it recorded means both
    // checks are done. Polls for up to 2 s (200 times 10 ms).
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(sched.mu);
            if (sched.waits.size() == 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The checker sits in the third wait, so it is released before the application is destroyed.
    // That must happen inside the test, because the application holds a pointer to the local
    // `sched`.
    sched.stop();
    app.reset();
    EXPECT_EQ(sched.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::hours(1),
                                                                   std::chrono::hours(1)}));
    auto lines = log.take();
    // Both checks announce the version, as nothing dismissed it in between.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), R"(update:available {"version":"3.1.0","download_urls":["u"]})"), 2);
}

TEST_F(UpdateFixture, InstallTriesEveryAddressAndStartsTheSignedOne) {
    auto marker = root / "installer-ran";
    // Written aside and renamed, so the marker appears only with its whole line in it.
    std::string script = "#!/bin/sh\necho \"$@\" > '" + marker.string() + ".part' && mv '" + marker.string() + ".part' '" +
                         marker.string() + "'\n#";
    // The script ends in "#", so the shell takes the padding for a comment while the file reaches
    // the minimum size.
    script.append(kInstallerMinSize, 'x');
    script += "\n";
    std::string good = put("setup.run", script);
    std::ofstream(service.downloads / "setup.run.sig", std::ios::binary) << signer.sign(script);
    // Properly signed but only 10 bytes long, so its size is the one reason to refuse it.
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

    // The usable address comes last: a 404 and a file that is too small must both be passed over
    // first.
    offer("LINUX_64", "3.1.0", {missing, small, good});
    ASSERT_NE(describe(app->CheckForUpdate()), "null");
    ASSERT_TRUE(app->InstallUpdate().ok());
    EXPECT_EQ(app->GetVPNStatus().State, "disconnected");
    EXPECT_EQ(log.take(), Lines{});  // the installer's disconnect emits nothing
    // One directory serves all three addresses.
    ASSERT_EQ(madeDirs.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(madeDirs[0].c_str(), &st), 0);
    // Only the owner may enter: the file in it is about to be executed.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::filesystem::file_size(madeDirs[0] / "NUO-VPN-Setup"), script.size());
    // The installer runs as its own process, so its marker is awaited for up to 30 s.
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
    // The signature is genuine but covers other bytes. The file is large enough, so only the
    // signature can rule it out.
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
    // The directory was made for the attempt and removed again when no address worked.
    EXPECT_FALSE(std::filesystem::exists(madeDirs[0]));  // nothing left behind
    EXPECT_TRUE(parts.exits.empty());
}

// Linux: the tunnel service installs the package; the program downloads and starts nothing itself,
// tries the offer's addresses in turn, shows the last refusal and starts again after a success.
TEST_F(UpdateFixture, APackageIsInstalledByTheServiceAndTheProgramStartsAgain) {
    // Guards `asked` and `installable`, which the callback uses too. The callbacks hold these
    // locals by reference, so the application is reset before the test ends.
    std::mutex mu;
    Lines asked;
    std::atomic<int> restarts{0};
    std::set<std::string> installable;
    auto s = updateServices();
    s.installPackage = [&](const std::string& url) {
        std::lock_guard lock(mu);
        asked.push_back(url);
        // An empty Error means success.
        return installable.contains(url) ? Error() : Error("the update's signature is not that of this program's publisher");
    };
    s.restartProgram = [&] { ++restarts; };
    s.startInstaller = [](const std::filesystem::path&, const std::vector<std::string>&) {
        ADD_FAILURE() << "an installer was started";
        return Error();
    };
    start(std::move(s));

    offer("LINUX_64", "3.1.0", {"http://a/u.deb", "http://b/u.deb"});
    ASSERT_NE(describe(app->CheckForUpdate()), "null");
    EXPECT_EQ(app->InstallUpdate().text(), "the update's signature is not that of this program's publisher");
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(asked, (Lines{"http://a/u.deb", "http://b/u.deb"}));
        asked.clear();
        // With the first address now accepted, the second must not be asked again.
        installable = {"http://a/u.deb"};
    }
    ASSERT_TRUE(app->InstallUpdate().ok());
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(asked, Lines{"http://a/u.deb"});
    }
    // The restart may come after InstallUpdate() has returned, so it is awaited for up to 30 s.
    for (int i = 0; i < 3000 && restarts.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_TRUE(madeDirs.empty());  // nothing was downloaded here
    sleeper.stop();
    app.reset();
    EXPECT_TRUE(parts.exits.empty());  // started again, not ended
}

}  // namespace
}  // namespace nuo::app::testing
