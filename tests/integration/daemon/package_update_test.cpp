// An update of the package as the tunnel service installs it: the dev account service's catalogue
// and downloads on loopback, packages built by the test and signed with a throwaway key, and the
// real dpkg working on a package database of the test's own (needs root, as dpkg does).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "app/installer.h"
#include "app/update_offer.h"
#include "daemon/package_update.h"
#include "dev_service.h"
#include "ed25519_signer.h"

namespace nuo::daemon {
namespace {

namespace fs = std::filesystem;
using nuo::testing::Signer;

// Gives the program's output when it exits with status 0, and otherwise a text starting with
// "failed: ". build() looks for that prefix; the other callers compare the whole text, so a failed
// program shows up as a mismatch that carries its own message.
std::string run(const std::vector<std::string>& argv) {
    // The fixed locale keeps the output in untranslated English, whatever the environment of the
    // test run.
    auto r = runProgram(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"});
    if (!r || r->status != 0) return "failed: " + (r ? r->output : r.error().text());
    return r->output;
}

// Each test gets its own directory: root/ holds the package database, build/ the package trees and
// files, downloads/ what the service hands out, and work/ is the updater's. Version 3.0.0 is
// installed before each test body, so a refusal can be seen by that version still being there.
class PackageUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from here with `dir` still empty, which TearDown() checks before it
        // removes anything.
        if (geteuid() != 0) GTEST_SKIP() << "dpkg installs as root only";
        char templ[] = "/tmp/nuo-package-update-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        for (auto sub : {"root/var/lib/dpkg/updates", "root/var/lib/dpkg/info", "downloads", "build"})
            fs::create_directories(dir / sub);
        // Opening the stream creates the file; an empty status file is a database with no package
        // installed.
        std::ofstream(dir / "root/var/lib/dpkg/status").flush();
        // Made apart from the others because create_directories takes no mode, and this one is to
        // be open to its owner only.
        ASSERT_EQ(::mkdir((dir / "work").c_str(), 0700), 0);
        ASSERT_EQ(service.start({"--downloads", (dir / "downloads").string()}), "");
        arch = run({"/usr/bin/dpkg", "--print-architecture"});
        while (!arch.empty() && arch.back() == '\n') arch.pop_back();
        // The version must agree with `ownVersion` in options(), which stands for the running
        // program.
        const auto first = build("first", "nuo-vpn", "3.0.0", arch);
        ASSERT_TRUE(newDpkg({.root = dir / "root"})->install(first).ok());
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    // A package file with one file of `padding` random bytes (random, so that it does not pack small).
    fs::path build(const std::string& label, const std::string& name, const std::string& version,
                   const std::string& architecture, std::size_t padding = 0) {
        const fs::path tree = dir / "build" / label;
        fs::create_directories(tree / "DEBIAN");
        fs::create_directories(tree / "usr/share/nuo-vpn-test");
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before dpkg-deb reads the tree.
        std::ofstream(tree / "DEBIAN/control") << "Package: " << name << "\nVersion: " << version
                                               << "\nArchitecture: " << architecture
                                               << "\nMaintainer: Test <test@nuo.local>\nDescription: test package\n";
        std::ofstream(tree / "usr/share/nuo-vpn-test/version") << version << "\n";
        if (padding > 0) {
            // The constant seed gives the same bytes on every run; the cast keeps the low eight
            // bits of each number.
            std::mt19937 gen(7);
            std::string bytes(padding, '\0');
            for (auto& b : bytes) b = static_cast<char>(gen());
            std::ofstream(tree / "usr/share/nuo-vpn-test/padding", std::ios::binary) << bytes;
        }
        const fs::path out = dir / "build" / (label + ".deb");
        // rfind with position 0 matches only at the start, so npos means that the program
        // succeeded. EXPECT rather than ASSERT, since ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_EQ(run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree.string(), out.string()})
                      .rfind("failed", 0),
                  std::string::npos);
        return out;
    }
    // Served under /downloads; with a signature by `by` beside it unless null.
    std::string serve(const fs::path& file, const Signer* by) {
        const std::string name = file.filename().string();
        fs::copy_file(file, dir / "downloads" / name, fs::copy_options::overwrite_existing);
        // The signature's name is the whole file name plus ".sig", as in good.deb.sig.
        if (by != nullptr) std::ofstream(dir / "downloads" / (name + ".sig"), std::ios::binary) << by->signFile(file);
        return service.url(0) + "/downloads/" + name;
    }
    // The catalogue names 3.1.0 whatever the package itself says. A package of version 2.9.9 is
    // thus offered as 3.1.0, and its refusal has to come from the version inside the package.
    void offer(const std::vector<std::string>& urls) {
        service.control("POST", "/control/apps", {{"platform", "LINUX_64"}, {"version", "3.1.0"}, {"download_urls", urls}});
    }
    PackageUpdateOptions options() {
        PackageUpdateOptions o;
        // Shared ownership of the client lets the lambda be copied, as the last test does to wrap
        // it.
        o.catalogue = [api = std::shared_ptr<api::Client>(service.client(0))] {
            return app::fetchUpdateOffer(*api, app::updatePlatformKeys());
        };
        o.http = platform::newHttpClient();
        o.publicKey = signer.publicKey();
        o.packages = newDpkg({.root = dir / "root"});
        o.workDir = dir / "work";
        o.ownVersion = "3.0.0";
        // Counts the calls made before an install: one for an update that goes in, none for one
        // that is refused.
        o.beforeInstall = [this] { ++disconnects; };
        return o;
    }
    // Asks the test's database, not the machine's. The format has no newline, so the answer
    // compares directly with a version.
    std::string installed() {
        return run({"/usr/bin/dpkg-query", "--admindir=" + (dir / "root/var/lib/dpkg").string(), "--show",
                    "--showformat=${Version}", "nuo-vpn"});
    }
    // Throws if the directory itself is gone, so the updater may remove only what is in it.
    bool workDirEmpty() { return fs::is_empty(dir / "work"); }

    fs::path dir;
    nuo::testing::DevService service;
    Signer signer;
    std::string arch;
    // Atomic because install() may run on another thread, as in the last test.
    std::atomic<int> disconnects{0};
};

TEST_F(PackageUpdateTest, InstallsTheSignedNewerPackageTheCatalogueOffers) {
    const auto next = serve(build("next", "nuo-vpn", "3.1.0", arch), &signer);
    offer({next});
    PackageUpdate update(options());
    const Error err = update.install(next);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(installed(), "3.1.0");
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_TRUE(workDirEmpty());
}

TEST_F(PackageUpdateTest, RefusesWhatIsNotTheBuildsOwnNewerPackageLeavingNothing) {
    Signer stranger;
    // Differs from `arch` on every machine: amd64 gives arm64, anything else gives amd64.
    const std::string other = arch == "amd64" ? "arm64" : "amd64";
    const auto good = build("good", "nuo-vpn", "3.1.0", arch);
    // 256 KiB of random bytes stay well above that case's limit of 128 KiB even after gzip.
    const auto big = build("big", "nuo-vpn", "3.1.0", arch, 256 * 1024);
    std::ofstream(dir / "build/noise.deb", std::ios::binary) << std::string(4096, 'x');
    nuo::testing::RefusingPort closed;

    struct Case {
        std::string name;
        std::string url;       // offered by the catalogue unless `offered` is false
        std::string expected;  // the error, or its start when it ends in "..."
        bool offered = true;
        std::uintmax_t maxBytes = kMaxUpdateBytes;
    };
    const std::string forgedUrl = serve(good, &signer);
    // Replaces the good signature that serve() has just written, so it must come after it. The key
    // is the right one and only the signed content differs.
    std::ofstream(dir / "downloads/good.deb.sig", std::ios::binary) << signer.sign("another file");
    // Building the array already builds and serves the files, before the first case runs. The
    // labels must differ, since a label names the tree, the package file and the address.
    const Case cases[] = {
        {"a signature of another file", forgedUrl, "the update's signature is not that of this program's publisher"},
        {"a signature by another key", serve(build("stranger", "nuo-vpn", "3.1.0", arch), &stranger),
         "the update's signature is not that of this program's publisher"},
        {"no signature", serve(build("unsigned", "nuo-vpn", "3.1.0", arch), nullptr),
         "the update has no signature: HTTP status 404"},
        {"another package", serve(build("other", "other-vpn", "3.1.0", arch), &signer),
         "the update is the package other-vpn, not nuo-vpn"},
        {"another architecture", serve(build("arch", "nuo-vpn", "3.1.0", other), &signer),
         "the update is built for " + other + ", this machine is " + arch},
        {"an older version", serve(build("older", "nuo-vpn", "2.9.9", arch), &signer),
         "the update's version 2.9.9 is not newer than the installed 3.0.0"},
        {"the installed version", serve(build("same", "nuo-vpn", "3.0.0", arch), &signer),
         "the update's version 3.0.0 is not newer than the installed 3.0.0"},
        {"not a package", serve(dir / "build/noise.deb", &signer), "the update is not a package: ..."},
        {"too large", serve(big, &signer), "the update is larger than 128 KiB", true, 128 * 1024},
        {"an address that does not answer", "http://127.0.0.1:" + std::to_string(closed.port) + "/next.deb",
         "cannot download the update: ..."},
        {"an address that is not the catalogue's", serve(build("unoffered", "nuo-vpn", "3.1.0", arch), &signer),
         "the address is not the update the catalogue offers", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the unoffered address the catalogue still has an offer, only another one, so the
        // mismatch of addresses is what gets refused.
        offer(c.offered ? std::vector<std::string>{c.url} : std::vector<std::string>{forgedUrl});
        auto o = options();
        o.maxBytes = c.maxBytes;
        PackageUpdate update(std::move(o));
        const std::string got = update.install(c.url).text();
        // The three dots are cut off and the rest is compared as a prefix, for messages whose end
        // depends on a tool or the system.
        if (c.expected.ends_with("...")) EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << got;
        else EXPECT_EQ(got, c.expected);
        EXPECT_EQ(installed(), "3.0.0");
        EXPECT_EQ(disconnects.load(), 0);  // the tunnel stays up
        EXPECT_TRUE(workDirEmpty());
    }
}

TEST_F(PackageUpdateTest, OneUpdateAtATimeAndNoneWithoutAKey) {
    const auto next = serve(build("next", "nuo-vpn", "3.1.0", arch), &signer);
    offer({next});
    // `entered` tells that the first install has reached the catalogue, and `goOn` holds it there.
    // Each can be used once, so the second install must be refused before it asks the catalogue;
    // otherwise set_value() would throw.
    std::promise<void> entered, goOn;
    auto o = options();
    auto fetch = o.catalogue;
    o.catalogue = [&, fetch] {
        entered.set_value();
        goOn.get_future().wait();
        return fetch();
    };
    PackageUpdate update(std::move(o));
    auto first = std::async(std::launch::async, [&] { return update.install(next); });
    // Without this wait the second call could come before the first and be the one that goes
    // ahead.
    entered.get_future().wait();
    EXPECT_EQ(update.install(next).text(), "an update is already being installed");
    goOn.set_value();
    EXPECT_TRUE(first.get().ok());
    EXPECT_EQ(installed(), "3.1.0");

    // The same signed address is still on offer and `ownVersion` is still 3.0.0, so the cleared
    // key is what differs from the install that succeeded.
    auto keyless = options();
    keyless.publicKey.clear();
    EXPECT_EQ(PackageUpdate(std::move(keyless)).install(next).text(), "this build has no key to check updates with");
}

}  // namespace
}  // namespace nuo::daemon
