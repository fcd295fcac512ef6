// The diagnostics bundle through the application object: known secrets planted everywhere they
// could reach it (settings.json, a custom server's link with its UUID and REALITY keys, the Xray
// configuration of a live and of a written connection, error texts quoting the link, the event
// log) are searched for in every byte of the archive, also Base64- and URL-encoded; the archive
// is checked with an independent reader (unzip) for its members.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "app/diagnostics.h"
#include "app_fixture.h"
#include "config/base64.h"

namespace nuo::app::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "d3b07384-d113-4ec6-a2b7-5e8f1c2a9b01";
const std::string kPublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
const std::string kShortId = "6ba85179e30d4fc2";
const std::string kLink = "vless://" + kUser + "@127.0.0.1:443?security=reality&sni=www.example.com&fp=chrome&pbk=" +
                          kPublicKey + "&sid=" + kShortId + "&type=tcp#Home";
const std::string kToken = "s3cr3t-T0ken-9f86d081884c7d659a2feaa0c55ad015";
const std::string kDeviceId = "7d444840-9dc0-41d1-b245-5ffdce74fad2";
const std::string kServerId = "11111111-2222-4333-8444-555555555555";
const std::string kEmail = "ann.secret@example.com";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Shell {
    int status;
    std::string out;
};
Shell run(const std::string& cmd) {
    Shell r{-1, {}};
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.out.append(buf, n);
    r.status = ::pclose(f);
    return r;
}

std::string urlEncode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

// The forms in which a secret could hide: as it is, URL-encoded, and Base64 (standard and URL
// alphabet) at each of the three alignments, without the edge characters that depend on what
// stands beside it.
std::vector<std::string> forms(const std::string& secret) {
    std::vector<std::string> out{secret, urlEncode(secret)};
    for (int shift = 0; shift < 3; ++shift) {
        std::string b = config::base64Encode(std::string(static_cast<std::size_t>(shift), 'x') + secret);
        const std::size_t skip = shift == 0 ? 0 : 4;
        if (b.size() <= skip + 4) continue;
        std::string core = b.substr(skip, b.size() - skip - 4);
        out.push_back(core);
        for (char& c : core) c = c == '+' ? '-' : c == '/' ? '_' : c;
        out.push_back(core);
    }
    return out;
}

class Diagnostics : public AppFixture {
protected:
    fs::path dataDir() { return root / "data"; }

    void plantSettings() {
        fs::create_directories(dataDir());
        std::ofstream(dataDir() / "settings.json")
            << "{\n  \"token\": \"" << kToken << "\",\n  \"deviceId\": \"" << kDeviceId
            << "\",\n  \"killSwitch\": true,\n  \"customServers\": [\n    {\"id\": \"" << kServerId
            << "\", \"name\": \"Home\", \"address\": \"127.0.0.1\", \"accessUrl\": \"" << kLink
            << "\"}\n  ],\n  \"customServerId\": \"" << kServerId << "\",\n  \"email\": \"" << kEmail << "\"\n}";
    }

    // Writes a bundle, checks it with unzip, and searches every byte for every planted secret.
    std::map<std::string, std::string> bundle(const std::string& when) {
        const fs::path out = root / ("out-" + when);
        fs::create_directories(out);
        auto file = app->saveDiagnostics(out);
        EXPECT_TRUE(file) << (file ? "" : file.error().text());
        if (!file) return {};
        struct stat st {};
        EXPECT_EQ(::stat(file->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << when;
        EXPECT_EQ(file->parent_path(), out);
        EXPECT_TRUE(file->filename().string().starts_with("nuo-vpn-diagnostics-")) << *file;

        EXPECT_EQ(run("unzip -tq '" + file->string() + "' 2>&1").status, 0) << when;
        std::map<std::string, std::string> members;
        std::istringstream names(run("unzip -Z1 '" + file->string() + "'").out);
        for (std::string name; std::getline(names, name);)
            members[name] = run("unzip -p '" + file->string() + "' '" + name + "'").out;

        const std::string raw = readFile(*file);
        for (const std::string& secret : {kUser, kPublicKey, kShortId, kLink, kToken, kDeviceId, kServerId, kEmail}) {
            for (const std::string& form : forms(secret)) {
                EXPECT_EQ(raw.find(form), std::string::npos) << when << ": archive holds " << form;
                for (const auto& [name, content] : members)
                    EXPECT_EQ(content.find(form), std::string::npos) << when << ": " << name << " holds " << form;
            }
        }
        return members;
    }
};

TEST_F(Diagnostics, ArchiveHoldsEveryMemberAndNoSecret) {
    plantSettings();
    AppServices s = services();
    s.dataDir = dataDir();
    start(std::move(s));

    // An error text that quotes the link, through the tunnel and the page's error event.
    parts.platform->xrayRefusal = "exec failed for " + kLink;
    parts.platform->failXray = true;
    ASSERT_FALSE(app->ConnectCustomServer(kServerId));
    ASSERT_TRUE(log.waitFor("vpn:state \"error\""));
    app->eventLog()->write("error: pasted " + kLink + " token " + kToken);

    parts.platform->failXray = false;
    ASSERT_FALSE(app->ConnectCustomServer(kServerId));
    ASSERT_TRUE(log.waitFor("vpn:state \"connected\""));
    // The start-up dropped the token the service did not know, and the store has saved since: the
    // file gets its secrets back as the bundle reads it.
    plantSettings();
    auto live = bundle("connected");
    const std::set<std::string> want{"summary.txt",   "nuo-vpn.log",      "routes.txt",      "killswitch.txt",
                                     "settings.json", "xray-config.json", "tunnel-state.txt"};
    std::set<std::string> got;
    for (const auto& [name, content] : live) got.insert(name);
    EXPECT_EQ(got, want);

    EXPECT_NE(live["summary.txt"].find("Version: 3.0.0"), std::string::npos) << live["summary.txt"];
    EXPECT_NE(live["summary.txt"].find("\"state\": \"connected\""), std::string::npos) << live["summary.txt"];
    EXPECT_NE(live["summary.txt"].find("OS: "), std::string::npos);
    // The log tells the story in order, the link and token gone from it.
    const std::string& events = live["nuo-vpn.log"];
    for (const char* line : {"started, version 3.0.0", "connect to custom server \"Home\"", "state connecting",
                             "error: exec failed for [link]", "error: pasted [link] token [redacted]",
                             "state connected"})
        EXPECT_NE(events.find(line), std::string::npos) << line << "\n" << events;
    EXPECT_LT(events.find("connect to custom server"), events.find("state connecting"));
    EXPECT_LT(events.find("state connecting"), events.find("state connected"));

    const auto settings = nlohmann::json::parse(live["settings.json"]);
    EXPECT_EQ(settings["token"], "[redacted]");
    EXPECT_EQ(settings["deviceId"], "[redacted]");
    EXPECT_EQ(settings["customServers"][0]["id"], "custom-server-1");
    EXPECT_EQ(settings["customServers"][0]["name"], "Home");
    EXPECT_EQ(settings["customServerId"], "custom-server-1");
    const auto xray = nlohmann::json::parse(live["xray-config.json"]);
    EXPECT_EQ(xray["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"], "[redacted]");
    EXPECT_EQ(xray["outbounds"][0]["settings"]["vnext"][0]["address"], "127.0.0.1");
    EXPECT_EQ(xray["outbounds"][0]["streamSettings"]["realitySettings"]["publicKey"], "[redacted]");
    EXPECT_FALSE(live["routes.txt"].empty());
    EXPECT_FALSE(live["killswitch.txt"].empty());
    // The changes the connection holds, each of which its clean-up undoes.
    for (const char* line : {"state: Connected", "xray running", "tun2socks running", "routes through the adapter"})
        EXPECT_NE(live["tunnel-state.txt"].find(line), std::string::npos) << line << "\n" << live["tunnel-state.txt"];

    // The connection's written configuration after it ended, and the log file on disk itself.
    ASSERT_FALSE(app->Disconnect());
    auto written = bundle("disconnected");
    EXPECT_EQ(nlohmann::json::parse(written["xray-config.json"])["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"],
              "[redacted]");
    EXPECT_NE(written["nuo-vpn.log"].find("state disconnected"), std::string::npos);
    const std::string onDisk = readFile(dataDir() / "nuo-vpn.log");
    for (const std::string& secret : {kUser, kPublicKey, kLink, kToken})
        EXPECT_EQ(onDisk.find(secret), std::string::npos) << secret;
}

TEST_F(Diagnostics, NewFileEachTimeNeverOverwritten) {
    AppServices s = services();
    s.dataDir = dataDir();
    fs::create_directories(dataDir());
    build(std::move(s));
    const fs::path out = root / "out";
    fs::create_directories(out);
    auto first = app->saveDiagnostics(out);
    auto second = app->saveDiagnostics(out);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // A named file that exists already is refused, not replaced.
    std::ofstream(out / "taken.zip") << "mine";
    auto refused = app->saveDiagnostics(out / "taken.zip");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("diagnostics: open "), std::string::npos) << refused.error().text();
    EXPECT_EQ(readFile(out / "taken.zip"), "mine");
    // Without settings or log the bundle still forms.
    auto page = app->SaveDiagnostics();
    ASSERT_TRUE(page) << page.error().text();
    const fs::path saved(*page);
    EXPECT_TRUE(fs::exists(saved));
    const auto downloads = downloadsDirectory();
    EXPECT_EQ(saved.parent_path(), downloads ? *downloads : dataDir());
    fs::remove(saved);
}

TEST_F(Diagnostics, UpdateChecksAndCleanUpsAreLogged) {
    AppServices s = services();
    s.dataDir = dataDir();
    fs::create_directories(dataDir());
    start(std::move(s));
    app->checkForUpdateInternal();  // the dev service offers nothing newer by default
    service.control("POST", "/control/apps", {{"platform", "LINUX_64"}, {"version", "3.1.0"}, {"download_urls", {"u"}}});
    app->checkForUpdateInternal();
    app->quitFromTray();
    app->shutdown();
    const std::string events = app->eventLog()->contents(1 << 20);
    for (const char* line : {"update check: ", "update 3.1.0 offered", "quit: disconnecting", "shutdown: disconnecting"})
        EXPECT_NE(events.find(line), std::string::npos) << line << "\n" << events;
}

}  // namespace
}  // namespace nuo::app::testing
