/*
 * Runs the settings store against real files in temporary directories and compares both what its
 * getters return and the exact bytes it leaves on disk. Most cases follow one path: write a
 * settings.json, open a store on it, change something, then read the file back or open a second
 * store on the same directory. Opening reads the file and a change rewrites it, so the state
 * shared between stores is the file itself. The device identifier is saved in the background, so
 * tests that read it from disk first let the store go out of scope.
 */
#include "config/store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <limits>
#include <regex>
#include <thread>

#include "config/settings_json.h"
#include "temp_dir.h"

namespace nuo::config {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// StoreData; inside the unnamed namespace below it would not be found. Failed comparisons then
// print the record as settings text.
void PrintTo(const StoreData& d, std::ostream* os) {
    *os << encodeSettings(d);
}

namespace {

using nuo::testing::listDir;
using nuo::testing::readBytes;
using nuo::testing::TempDir;
using nuo::testing::writeBytes;

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
// Upper-case digits do not match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Whole seconds since the epoch, the unit in which dismissedUpdateTime is compared below.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Everything the getters show, with the token in readable form.
StoreData snapshot(const Store& s) {
    // The device identifier is left out on purpose of comparison: asking a store for it creates
    // and saves one when there is none, so a snapshot would change what it looks at.
    StoreData d;
    d.Token = s.Token();
    d.LocationID = s.LocationID();
    d.KillSwitch = s.KillSwitch();
    d.LastServerName = s.LastServerName();
    d.SelectedLocationName = s.SelectedLocationName();
    d.Theme = s.Theme();
    d.CustomServers = s.CustomServers();
    d.CustomServerID = s.CustomServerID();
    d.AutoReconnect = s.AutoReconnect();
    return d;
}

// Gives each test its own empty directory. Every call of open() builds a separate store from
// whatever the file holds at that moment, which is how the tests tell saved state from state that
// is only in memory.
class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_ / "settings.json"; }
    std::string fileText() const { return readBytes(file()); }
    void writeFile(std::string_view text) const { writeBytes(file(), text); }
    std::unique_ptr<Store> open() const { return NewStore(dir_.path()); }

    TempDir dir_;
};

TEST_F(StoreTest, WithoutFileGivesDefaultsAndWritesNothing) {
    auto store = open();
    EXPECT_EQ(store->Theme(), "system");
    EXPECT_EQ(store->LocationID(), 0);
    EXPECT_FALSE(store->KillSwitch());
    EXPECT_TRUE(store->CustomServers().empty());
    EXPECT_EQ(store->Token(), "");
    EXPECT_EQ(store->CustomServerID(), "");
    // No server is selected, and the empty selection must not be taken for the identifier of a
    // server. The same goes for the empty version on the next line.
    EXPECT_FALSE(store->CustomServerByID("").has_value());
    EXPECT_FALSE(store->IsUpdateDismissed(""));
    // Opening and reading must not create the file; only a change may.
    EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(StoreTest, WritesKeysInFieldOrderWithGoEscapesAndNoTrailingNewline) {
    std::string deviceID;
    CustomServer server;
    {
        // The block ends the store's life before the file is read, because the save started by
        // DeviceID() runs in the background and could otherwise still be missing.
        auto store = open();
        store->SetToken("session-token");
        deviceID = store->DeviceID();
        store->SetLocationID(-42);
        store->SetKillSwitch(true);
        // The last three bytes are U+2028, the line separator. It is expected as an escape in the
        // file, like the angle brackets, and as the same three bytes after reading back.
        store->SetLastServerName("Last <one>\xE2\x80\xA8");
        store->SetSelectedLocationName("Bad \xFF byte");
        store->SetTheme("dark");
        server = store->AddCustomServer("A & B", "", "vless://x?a=1&b=2");
        store->SetCustomServerID(server.ID);
        store->DismissUpdate("3.1.0");
    }
    const auto parsed = nlohmann::ordered_json::parse(fileText());
    // The protected token and the dismissal time differ from run to run, so they are taken from
    // the file itself; the rest is spelled out. No autoReconnect key is expected, as the setting
    // is still on.
    const std::string expected = std::string(
                                     "{\n"
                                     "  \"token\": \"") +
                                 parsed["token"].get<std::string>() +
                                 "\",\n"
                                 "  \"deviceId\": \"" +
                                 deviceID +
                                 "\",\n"
                                 "  \"locationId\": -42,\n"
                                 "  \"killSwitch\": true,\n"
                                 "  \"lastServerName\": \"Last \\u003cone\\u003e\\u2028\",\n"
                                 "  \"selectedLocationName\": \"Bad \\ufffd byte\",\n"
                                 "  \"theme\": \"dark\",\n"
                                 "  \"customServers\": [\n"
                                 "    {\n"
                                 "      \"id\": \"" +
                                 server.ID +
                                 "\",\n"
                                 "      \"name\": \"A \\u0026 B\",\n"
                                 "      \"address\": \"\",\n"
                                 "      \"accessUrl\": \"vless://x?a=1\\u0026b=2\"\n"
                                 "    }\n"
                                 "  ],\n"
                                 "  \"customServerId\": \"" +
                                 server.ID +
                                 "\",\n"
                                 "  \"dismissedUpdateVersion\": \"3.1.0\",\n"
                                 "  \"dismissedUpdateTime\": " +
                                 std::to_string(parsed["dismissedUpdateTime"].get<std::int64_t>()) +
                                 "\n"
                                 "}";
    EXPECT_EQ(fileText(), expected);
    // A single entry also shows that saving left no temporary file behind.
    EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"settings.json"});

    auto reopened = open();
    EXPECT_EQ(reopened->Token(), "session-token");
    EXPECT_EQ(reopened->DeviceID(), deviceID);
    EXPECT_EQ(reopened->LastServerName(), "Last <one>\xE2\x80\xA8");
    EXPECT_EQ(reopened->SelectedLocationName(), "Bad \xEF\xBF\xBD byte");
    // The server returned by AddCustomServer, with its generated identifier, must equal the one
    // read from disk.
    EXPECT_EQ(reopened->CustomServers(), std::vector<CustomServer>{server});
    EXPECT_TRUE(reopened->IsUpdateDismissed("3.1.0"));
}

TEST_F(StoreTest, EmptyValuesLeaveTheFile) {
    auto store = open();
    store->SetToken("t");
    store->SetTheme("light");
    store->SetLocationID(7);
    store->SetKillSwitch(true);
    store->SetLastServerName("n");
    // Makes sure the values were written at all, so that the empty object below is the result of
    // clearing them.
    ASSERT_NE(fileText(), "{}");

    store->SetToken("");
    store->SetTheme("");
    store->SetLocationID(0);
    store->SetKillSwitch(false);
    store->SetLastServerName("");
    EXPECT_EQ(fileText(), "{}");
    // The empty theme is what is stored; the getter turns it into "system", which is never put
    // into the file here.
    EXPECT_EQ(store->Theme(), "system");
    EXPECT_EQ(store->Token(), "");
}

// On when the key is missing (files from before the setting), written only when off.
TEST_F(StoreTest, AutoReconnectIsOnUnlessTheFileSaysOff) {
    struct Case {
        const char* text;
        bool on;
    };
    // A null counts as a missing key, and the letter case of the key does not matter.
    for (const Case& c : {Case{"{}", true}, Case{R"({"autoReconnect":null})", true},
                          Case{R"({"AutoReconnect":false})", false}, Case{R"({"autoreconnect":true})", true}}) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        writeBytes(dir / "settings.json", c.text);
        EXPECT_EQ(NewStore(dir.path())->AutoReconnect(), c.on);
    }
    // A value of the wrong type is a file that does not decode: every setting empty, this one on.
    writeFile(R"({"autoReconnect":"no","theme":"dark"})");
    EXPECT_TRUE(open()->AutoReconnect());
    EXPECT_EQ(open()->Theme(), "system");

    // Starts again without a file, so that the texts below come from these setters alone and the
    // undecodable file plays no part.
    std::filesystem::remove(file());
    auto store = open();
    store->SetKillSwitch(true);
    store->SetAutoReconnect(false);
    // This flag is on by default, so false is the value that has to be written. Turning it on
    // again removes the key, while killSwitch, off by default, is written when true.
    EXPECT_EQ(fileText(), "{\n  \"killSwitch\": true,\n  \"autoReconnect\": false\n}");
    EXPECT_FALSE(open()->AutoReconnect());
    store->SetAutoReconnect(true);
    EXPECT_EQ(fileText(), "{\n  \"killSwitch\": true\n}");
}

TEST_F(StoreTest, EverySetterWritesEvenWithoutChange) {
    // Each call passes the value the store already has, or an identifier that no server has. A
    // setter that returned early on an unchanged value would write nothing.
    const std::vector<std::pair<const char*, std::function<void(Store&)>>> setters = {
        {"SetToken", [](Store& s) { s.SetToken(""); }},
        {"SetLocationID", [](Store& s) { s.SetLocationID(0); }},
        {"SetKillSwitch", [](Store& s) { s.SetKillSwitch(false); }},
        {"SetAutoReconnect", [](Store& s) { s.SetAutoReconnect(true); }},
        {"SetSelectedLocationName", [](Store& s) { s.SetSelectedLocationName(""); }},
        {"SetLastServerName", [](Store& s) { s.SetLastServerName(""); }},
        {"SetTheme", [](Store& s) { s.SetTheme(""); }},
        {"SetCustomServerID", [](Store& s) { s.SetCustomServerID(""); }},
        {"RemoveCustomServer", [](Store& s) { s.RemoveCustomServer("no-such-id"); }},
    };
    auto store = open();
    for (const auto& [name, set] : setters) {
        SCOPED_TRACE(name);
        // Without the file, fileText() gives an empty string, so finding "{}" afterwards proves
        // that this very call wrote it and not an earlier one.
        std::filesystem::remove(file());
        set(*store);
        EXPECT_EQ(fileText(), "{}");
    }
}

// A file that decodes, and what the store then shows.
struct GoodFile {
    const char* name;
    std::string text;
    StoreData expect;
};

// Used for expected records: the Theme getter gives "system" for an empty theme, so a record that
// is otherwise empty still needs that text. The record is taken by value, which leaves the
// caller's one unchanged.
StoreData withTheme(std::string theme, StoreData d = {}) {
    d.Theme = std::move(theme);
    return d;
}

TEST_F(StoreTest, ReadsKeysRegardlessOfCaseAndIgnoresUnknownOnes) {
    StoreData allFields;
    allFields.Token = "plain.token";
    allFields.LocationID = 7;
    allFields.KillSwitch = true;
    allFields.LastServerName = "last";
    allFields.SelectedLocationName = "sel";
    allFields.Theme = "light";
    allFields.CustomServers = {{"a", "n", "h", "vless://u"}};
    allFields.CustomServerID = "a";
    StoreData nullElement;
    // The first server is wholly empty and stands for the null element, which keeps its place in
    // the list and is not dropped.
    nullElement.CustomServers = {{}, {"x", "", "", ""}};
    // The Kelvin sign, U+212A, is a different character from K but folds to the same k, so the key
    // must still be read as killSwitch.
    StoreData kelvin;
    kelvin.KillSwitch = true;
    StoreData minInt;
    minInt.LocationID = std::numeric_limits<std::int64_t>::min();

    // Two cases sit right at a limit. The 63 brackets inside the outer object make 64 levels, the
    // deepest that is still read; one more is tested as undecodable further down. The number
    // 18446744073709551616 is 2 to the power of 64 and fits no 64-bit integer, yet it does no harm
    // because its key is unknown.
    const std::vector<GoodFile> cases = {
        {"empty object", "{}", withTheme("system")},
        {"null", "null", withTheme("system")},
        {"whitespace around", " \r\n\t{ }\n", withTheme("system")},
        {"other letter case",
         R"({"TOKEN":"plain.token","LocationId":7,"KILLSWITCH":true,"lastservername":"last",)"
         R"("SelectedLocationNAME":"sel","Theme":"light","customservers":[{"ID":"a","Name":"n","ADDRESS":"h",)"
         R"("accessurl":"vless://u"}],"CustomServerId":"a"})",
         allFields},
        {"kelvin sign folds onto k", "{\"\xE2\x84\xAAillSwitch\":true}", withTheme("system", kelvin)},
        {"nulls leave fields empty",
         R"({"theme":null,"locationId":null,"killSwitch":null,"customServers":null,"token":null})",
         withTheme("system")},
        {"null list element is an empty server", R"({"customServers":[null,{"id":"x","extra":[1]}]})",
         withTheme("system", nullElement)},
        {"last of two spellings wins", R"({"theme":"dark","THEME":"light"})", withTheme("light")},
        {"unknown keys with any values",
         R"({"x":{"y":[[{"z":null}],1.5,"s",true,-1e300]},"n":18446744073709551616,"theme":"dark"})",
         withTheme("dark")},
        {"bytes that are not UTF-8 inside a text", "{\"theme\":\"d\xFFk\"}", withTheme("d\xEF\xBF\xBDk")},
        {"smallest 64-bit number", R"({"locationId":-9223372036854775808})", withTheme("system", minInt)},
        {"negative zero", R"({"locationId":-0})", withTheme("system")},
        {"unknown key nested to the deepest level read",
         R"({"theme":"dark","x":)" + std::string(63, '[') + std::string(63, ']') + "}", withTheme("dark")},
    };
    for (const GoodFile& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeBytes(dir / "settings.json", c.text);
        auto store = NewStore(dir.path());
        EXPECT_EQ(snapshot(*store), c.expect);
        // Sets the value it already has just to force a save. A file that had failed to decode
        // would be copied to settings.json.corrupt at this point, so the missing copy shows that
        // the file was really decoded.
        store->SetKillSwitch(store->KillSwitch());
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.corrupt"));
    }
}

TEST_F(StoreTest, UndecodableFileEmptiesEverythingAndIsKeptOnceBeforeReplaced) {
    // Good fields that follow the bad one. They show that one wrong field discards the whole file:
    // neither the theme, the token nor the server may appear in the snapshot.
    const char* const kFull =
        R"("theme":"dark","token":"plain.token","customServers":[{"id":"a","name":"n"}])";
    // 9223372036854775808 is one more than the largest signed 64-bit number. A fraction or an
    // exponent is refused even where the value is whole: 1e2 is not read as 100. In the last case
    // the outer object and 64 brackets make 65 levels, one more than is read.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"text in a number", std::string(R"({"locationId":"5",)") + kFull + "}"},
        {"fraction in a number", std::string(R"({"locationId":1.5,)") + kFull + "}"},
        {"exponent in a number", std::string(R"({"locationId":1e2,)") + kFull + "}"},
        {"number beyond 64 bits", std::string(R"({"locationId":9223372036854775808,)") + kFull + "}"},
        {"text for a flag", std::string(R"({"killSwitch":"true",)") + kFull + "}"},
        {"number for a flag", std::string(R"({"killSwitch":1,)") + kFull + "}"},
        {"number for a text", std::string(R"({"deviceId":5,)") + kFull + "}"},
        {"object for a text", std::string(R"({"lastServerName":{},)") + kFull + "}"},
        {"array for a text", std::string(R"({"selectedLocationName":[],)") + kFull + "}"},
        {"object for the list", R"({"theme":"dark","customServers":{}})"},
        {"number in the list", R"({"theme":"dark","customServers":[1]})"},
        {"list in the list", R"({"theme":"dark","customServers":[[]]})"},
        {"number for a server field", R"({"theme":"dark","customServers":[{"id":5}]})"},
        {"array at the top", R"([{"theme":"dark"}])"},
        {"text at the top", R"("theme")"},
        {"trailing data", R"({"theme":"dark"} {})"},
        {"truncated", R"({"theme":"dark","customServers":[{"id":"a")"},
        {"trailing comma", R"({"theme":"dark",})"},
        {"not UTF-8 outside texts", "\xFF\xFE{\"theme\":\"dark\"}"},
        {"empty file", ""},
        {"nested one level deeper than read",
         R"({"theme":"dark","x":)" + std::string(64, '[') + std::string(64, ']') + "}"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto path = dir / "settings.json";
        const auto backup = dir / "settings.json.corrupt";
        writeBytes(path, text);
        auto store = NewStore(dir.path());
        // "system" is the getter's answer for an empty theme, so this record means that nothing
        // was taken from the file.
        EXPECT_EQ(snapshot(*store), withTheme("system"));
        EXPECT_EQ(readBytes(path), text) << "nothing is written before a change";

        store->SetLastServerName("x");
        EXPECT_EQ(readBytes(path), "{\n  \"lastServerName\": \"x\"\n}");
        // An empty file holds nothing worth keeping, so it is replaced without a copy.
        if (text.empty()) {
            EXPECT_FALSE(std::filesystem::exists(backup));
            continue;
        }
        EXPECT_EQ(readBytes(backup), text);
        // Removed so that a second copy would be noticed. By now the file holds the store's own
        // text, and copying that would overwrite the user's original in real use.
        std::filesystem::remove(backup);
        store->SetTheme("dark");
        EXPECT_FALSE(std::filesystem::exists(backup)) << "kept once only";
    }
}

TEST_F(StoreTest, UndecodableFileIsNotReplacedWhileItsCopyCannotBeWritten) {
    const std::string bad = R"({"locationId":"5","customServers":[{"id":"a"}]})";
    writeFile(bad);
    // A directory under the name of the copy makes writing the copy fail.
    std::filesystem::create_directory(dir_ / "settings.json.corrupt");
    auto store = open();
    store->SetTheme("dark");
    // Replacing the file now would lose its only copy, so the save is given up and the change
    // lives in memory alone.
    EXPECT_EQ(fileText(), bad);
    EXPECT_EQ(store->Theme(), "dark");

    std::filesystem::remove(dir_ / "settings.json.corrupt");
    // With the way clear, the next change tries the copy again and then saves the full record,
    // including the theme that could not be saved before.
    store->SetKillSwitch(true);
    EXPECT_EQ(readBytes(dir_ / "settings.json.corrupt"), bad);
    EXPECT_EQ(fileText(), "{\n  \"killSwitch\": true,\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"settings.json", "settings.json.corrupt"}));
}

TEST_F(StoreTest, UnknownKeysAndOtherSpellingsAreRewrittenInOwnForm) {
    writeFile(R"({"Theme":"dark","extra":{"a":1},"LOCATIONID":3})");
    auto store = open();
    store->SetKillSwitch(true);
    // The unknown key is lost with the first save, known keys get the store's own spelling, and
    // their order is that of the fields, not of the file read: locationId now comes before theme.
    EXPECT_EQ(fileText(), "{\n  \"locationId\": 3,\n  \"killSwitch\": true,\n  \"theme\": \"dark\"\n}");
}

TEST_F(StoreTest, LargeOrHostileFilesAreReadAsEmptyAndKept) {
    constexpr std::size_t kSize = 10 * 1024 * 1024;
    // Filled by a xorshift generator from a fixed start value, so a failure can be repeated with
    // the same 10 MiB of bytes.
    std::string garbage(kSize, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : garbage) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"random bytes", garbage},
        {"random bytes after a brace", "{" + garbage},
        // Deep enough to overflow the stack of a recursive parser; kept at 1 MB for the sanitizer builds.
        {"deep nesting under an unknown key", std::string("{\"x\":") + std::string(kSize / 10, '[')},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        writeBytes(dir / "settings.json", text);
        auto store = NewStore(dir.path());
        EXPECT_EQ(snapshot(*store), withTheme("system"));
        store->SetTheme("dark");
        EXPECT_EQ(readBytes(dir / "settings.json"), "{\n  \"theme\": \"dark\"\n}");
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of raw bytes on
        // failure.
        EXPECT_TRUE(readBytes(dir / "settings.json.corrupt") == text);
    }
}

TEST_F(StoreTest, SettingsFileThatIsADirectoryStaysAndNothingIsLeftBehind) {
    // A directory can be neither read as the settings nor replaced by a file, so both loading and
    // saving fail here.
    std::filesystem::create_directory(file());
    auto store = open();
    EXPECT_EQ(snapshot(*store), withTheme("system"));
    store->SetTheme("dark");
    store->AddCustomServer("n", "h", "u");
    EXPECT_EQ(store->Theme(), "dark");
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    // Neither a temporary file nor a .corrupt copy may remain from the two failed saves.
    EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"settings.json"});
}

TEST_F(StoreTest, UnwritableDirectoryKeepsChangesInMemory) {
    // An ordinary file in the middle of the path makes creating the directory fail even for root,
    // whom permission bits would not stop.
    writeBytes(dir_ / "file", "x");
    auto store = NewStore(dir_ / "file" / "sub");
    store->SetTheme("dark");
    // 32 hexadecimal digits and 4 hyphens: an identifier is still made when it cannot be saved.
    EXPECT_EQ(store->DeviceID().size(), 36u);
    EXPECT_EQ(store->Theme(), "dark");
    EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"file"});
}

TEST_F(StoreTest, CreatesMissingDataDirectoryOnFirstSave) {
    const auto nested = dir_ / "a" / "b";
    auto store = NewStore(nested);
    // Opening alone must not create directories; the first save makes both missing levels.
    EXPECT_FALSE(std::filesystem::exists(nested));
    store->SetKillSwitch(true);
    EXPECT_EQ(readBytes(nested / "settings.json"), "{\n  \"killSwitch\": true\n}");
}

TEST_F(StoreTest, CustomServersKeepOrderAndSelection) {
    auto store = open();
    const CustomServer a = store->AddCustomServer("A", "a.example", "vless://a");
    // The same three values again: servers are not merged by content, and only the generated
    // identifier tells them apart.
    const CustomServer b = store->AddCustomServer("A", "a.example", "vless://a");
    EXPECT_TRUE(std::regex_match(a.ID, kUuidV4)) << a.ID;
    EXPECT_NE(a.ID, b.ID);
    EXPECT_EQ(a.Name, "A");
    EXPECT_EQ(a.AccessURL, "vless://a");

    auto copy = store->CustomServers();
    ASSERT_EQ(copy, (std::vector<CustomServer>{a, b}));
    // Changes the returned list to show that it is a copy and not a view into the store.
    copy[0].Name = "changed";
    EXPECT_EQ(store->CustomServers()[0].Name, "A");

    EXPECT_EQ(store->CustomServerByID(b.ID), b);
    // Identifiers are compared exactly, unlike the keys of the file, so the upper-case form finds
    // nothing.
    std::string upper = b.ID;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(store->CustomServerByID(upper).has_value());

    store->SetCustomServerID(a.ID);
    store->RemoveCustomServer("unknown");
    EXPECT_EQ(store->CustomServers().size(), 2u);
    EXPECT_EQ(store->CustomServerID(), a.ID);

    store->RemoveCustomServer(b.ID);
    EXPECT_EQ(store->CustomServerID(), a.ID) << "another server's removal keeps the selection";
    // Removing the selected server also clears the selection, which would otherwise name a server
    // that is gone.
    store->RemoveCustomServer(a.ID);
    EXPECT_EQ(store->CustomServerID(), "");
    EXPECT_TRUE(store->CustomServers().empty());
    EXPECT_EQ(fileText(), "{}");
}

TEST_F(StoreTest, DuplicateIdsFromTheFile) {
    // The store never makes equal identifiers itself in these tests, but a file may hold them.
    // Lookup then returns the first match, while removal takes out each one: of d, e, d only e is
    // left.
    writeFile(R"({"customServers":[{"id":"d","name":"first"},{"id":"e"},{"id":"d","name":"second"}]})");
    auto store = open();
    ASSERT_TRUE(store->CustomServerByID("d").has_value());
    EXPECT_EQ(store->CustomServerByID("d")->Name, "first");
    store->RemoveCustomServer("d");
    ASSERT_EQ(store->CustomServers().size(), 1u);
    EXPECT_EQ(store->CustomServers()[0].ID, "e");
}

TEST(CustomServerJson, KeysInOrder) {
    // An ordered object is needed for this; a plain nlohmann::json would sort the keys and put
    // accessUrl first.
    EXPECT_EQ(toJson(CustomServer{"i", "n", "a", "u"}).dump(),
              R"({"id":"i","name":"n","address":"a","accessUrl":"u"})");
}

TEST_F(StoreTest, DeviceIdIsMadeOnceAndSavedInTheBackground) {
    std::string id;
    {
        auto store = open();
        id = store->DeviceID();
        EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
        EXPECT_EQ(store->DeviceID(), id);
    }
    // The store has gone out of scope, so its background save must be finished by now.
    EXPECT_EQ(fileText(), "{\n  \"deviceId\": \"" + id + "\"\n}");
    EXPECT_EQ(open()->DeviceID(), id);

    // An identifier from the file is used as it stands, without a check of its form; replacing it
    // would give the device a new identity.
    writeFile(R"({"deviceId":"not a uuid"})");
    auto store = open();
    EXPECT_EQ(store->DeviceID(), "not a uuid");
    EXPECT_EQ(fileText(), R"({"deviceId":"not a uuid"})") << "an existing identifier is not saved again";
}

TEST_F(StoreTest, SimultaneousFirstDeviceIdCallsMakeOneIdentifier) {
    constexpr int kThreads = 8;
    // Sized before the threads start, and each thread writes just its own element, so the vector
    // needs no lock.
    std::vector<std::string> ids(kThreads);
    {
        auto store = open();
        // Declared after the store, so the threads are joined before the store is destroyed, and
        // the file is read only after both.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { ids[static_cast<std::size_t>(i)] = store->DeviceID(); });
    }
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(open()->DeviceID(), ids[0]);
}

// Saves from several threads released at once, the device identifier's background save among
// them: after each burst the file must hold the newest record, and no temporary file is left.
TEST_F(StoreTest, OverlappingSavesLeaveTheNewestRecord) {
    // Wine's file replacement is not atomic against a rename racing a read, and the stress run
    // hangs or fails there now and then; the ordering logic is portable and runs natively.
    if (std::getenv("NUO_UNDER_WINE")) GTEST_SKIP() << "not under Wine";
    constexpr int kRounds = 40;
    constexpr int kThreads = 4;
    auto store = open();
    std::string deviceID;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        {
            // The latch and the store are declared before the threads and so outlive them: each
            // jthread joins when the vector is destroyed at the end of the block.
            std::latch start(kThreads);
            std::vector<std::jthread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    // Holds every thread until all four have arrived, to make their saves overlap
                    // as much as possible.
                    start.arrive_and_wait();
                    // One thread of the first round makes the identifier instead of adding a
                    // server, which mixes the background save with the others.
                    if (round == 0 && t == 0) {
                        deviceID = store->DeviceID();
                    } else {
                        store->AddCustomServer(std::to_string(round), "h", std::to_string(t));
                    }
                    (void)store->CustomServers();
                });
            }
        }
        if (round == 0) continue;  // the background save may still be under way
        auto onDisk = open();
        // Servers may have been added in any order, so the file is compared with the store in
        // memory and not with a fixed list.
        EXPECT_EQ(snapshot(*onDisk), snapshot(*store));
        EXPECT_EQ(onDisk->DeviceID(), deviceID);
        EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"settings.json"});
    }
    // 40 rounds of 4 threads make 160 calls, less the one that asked for the device identifier:
    // 159 servers.
    EXPECT_EQ(store->CustomServers().size(), static_cast<std::size_t>(kRounds * kThreads - 1));
}

TEST_F(StoreTest, TokenIsStoredProtectedAndReadBack) {
    {
        auto store = open();
        store->SetToken("eyJhbGciOi.secret-token");
        EXPECT_EQ(store->Token(), "eyJhbGciOi.secret-token");
    }
    const std::string stored = nlohmann::json::parse(fileText())["token"].get<std::string>();
    // Looks for only the tail of the token, so that a partly readable token would be found too.
    EXPECT_EQ(fileText().find("secret-token"), std::string::npos);
    EXPECT_TRUE(std::regex_match(stored, std::regex("^[A-Za-z0-9+/]+=*$"))) << stored;
    EXPECT_EQ(open()->Token(), "eyJhbGciOi.secret-token");
}

TEST_F(StoreTest, StoredTokenThatCannotBeOpenedIsReturnedAsStored) {
    const std::vector<std::string> stored = {
        "plain.token-with-dot",                          // not Base64: a token kept in plain form
        "c29tZSBieXRlcyB0aGF0IGFyZSBub3QgcHJvdGVjdGVk",  // Base64 that does not unprotect
    };
    for (const std::string& token : stored) {
        SCOPED_TRACE(token);
        // The token is put into the JSON without escaping, which works because neither text holds
        // a quote or a backslash.
        writeFile(std::string(R"({"token":")") + token + R"("})");
        EXPECT_EQ(open()->Token(), token);
    }
}

// Refuses to protect anything but hands a stored token back unchanged and without an error, so a
// token from the file can be read while a new one cannot be saved.
class FailingProtection final : public TokenProtection {
public:
    Result<std::string> protect(std::string_view) override { return fail("protection unavailable"); }
    Unprotected unprotect(std::string_view stored) override { return {std::string(stored), Error()}; }
};

TEST_F(StoreTest, TokenThatCannotBeProtectedIsNotKept) {
    writeFile(R"({"token":"old.token","theme":"dark"})");
    // Built directly, because this constructor takes the protection to use.
    Store store(dir_.path(), std::make_unique<FailingProtection>());
    store.SetToken("new.token");
    // The old token goes as well, both from memory and from the file. Keeping it would leave the
    // previous session's token in place after a new one was set; the theme is untouched.
    EXPECT_EQ(store.Token(), "");
    EXPECT_EQ(fileText(), "{\n  \"theme\": \"dark\"\n}");
}

TEST_F(StoreTest, DismissedUpdateIsRememberedForADay) {
    auto store = open();
    // The times before and after enclose the call, so the saved second can be checked without a
    // fixed clock.
    const std::int64_t before = nowSeconds();
    store->DismissUpdate("3.1.0");
    const std::int64_t after = nowSeconds();
    EXPECT_TRUE(store->IsUpdateDismissed("3.1.0"));
    EXPECT_FALSE(store->IsUpdateDismissed("3.1.1"));
    const auto saved = nlohmann::json::parse(fileText());
    EXPECT_EQ(saved["dismissedUpdateVersion"], "3.1.0");
    EXPECT_GE(saved["dismissedUpdateTime"].get<std::int64_t>(), before);
    EXPECT_LE(saved["dismissedUpdateTime"].get<std::int64_t>(), after);

    store->DismissUpdate("3.2.0");
    EXPECT_FALSE(store->IsUpdateDismissed("3.1.0")) << "only the last dismissal counts";
    EXPECT_TRUE(store->IsUpdateDismissed("3.2.0"));
}

TEST_F(StoreTest, DismissalWindowFromTheStoredSecond) {
    // The dismissal ends at exactly one day, 86400 seconds. The case just inside it keeps 2
    // seconds in hand, as the clock may move on between here and the check. A time in the future
    // still counts as dismissed. For the smallest 64-bit number a plain subtraction from the
    // current time would overflow, yet the answer must be false.
    constexpr std::int64_t kDay = 86400;
    const std::int64_t now = nowSeconds();
    const std::vector<std::tuple<const char*, std::int64_t, bool>> cases = {
        {"a day ago", now - kDay, false},
        {"just under a day ago", now - kDay + 2, true},
        {"clock set back an hour", now + 3600, true},
        {"far future", std::numeric_limits<std::int64_t>::max(), true},
        {"far past", std::numeric_limits<std::int64_t>::min(), false},
        {"never (zero)", 0, false},
    };
    for (const auto& [name, when, dismissed] : cases) {
        SCOPED_TRACE(name);
        writeFile(std::string(R"({"dismissedUpdateVersion":"9.9","dismissedUpdateTime":)") +
                  std::to_string(when) + "}");
        auto store = open();
        EXPECT_EQ(store->IsUpdateDismissed("9.9"), dismissed);
        // Versions are compared as text, so 9.9.0 is not the same as 9.9.
        EXPECT_FALSE(store->IsUpdateDismissed("9.9.0"));
    }
}

}  // namespace
}  // namespace nuo::config
