/*
 * Exercises token protection with a key kept in a file of its own, first directly and then through
 * Store. protect() creates the key when it is first needed, while unprotect() only reads it.
 * unprotect() hands back the stored text both when the text was never sealed and when opening
 * fails, so only the error field tells the two apart. The tests use temporary directories, except
 * the one on the default path, which changes the process environment.
 */
#include "config/linux/key_file_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "../temp_dir.h"
#include "config/base64.h"
#include "config/store.h"

namespace nuo::config {
namespace {

using nuo::testing::readBytes;
using nuo::testing::TempDir;
using nuo::testing::writeBytes;

// The mask drops the file type bits that st_mode also holds, leaving the permissions.
unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(KeyFileProtection, KeyIsMadeOnFirstUseOwnerOnly) {
    TempDir tmp;
    const auto keyFile = tmp / "data" / "NUO VPN" / "token.key";
    KeyFileProtection p(keyFile);
    // Valid Base64 of 40 bytes, so its form alone does not mark it as unsealed text.
    EXPECT_EQ(p.unprotect(base64Encode(std::string(40, 'x'))).text, base64Encode(std::string(40, 'x')));
    EXPECT_FALSE(std::filesystem::exists(keyFile)) << "reading never makes a key";

    const auto sealed = p.protect("token");
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(readBytes(keyFile).size(), 32u);
    EXPECT_EQ(mode(keyFile), 0600u);
    // No temporary file may remain beside the key.
    EXPECT_EQ(std::set<std::string>{"token.key"}, nuo::testing::listDir(keyFile.parent_path()));

    // A new object has to take the key from the file, which shows that the token outlives the one
    // that sealed it.
    const Unprotected opened = KeyFileProtection(keyFile).unprotect(*sealed);
    EXPECT_EQ(opened.text, "token");
    EXPECT_FALSE(opened.error);
}

TEST(KeyFileProtection, EmptyAndNonBase64PassUnchanged) {
    TempDir tmp;
    KeyFileProtection p(tmp / "token.key");
    EXPECT_EQ(p.protect("").value(), "");
    // The dot, the space and the exclamation mark are outside the Base64 alphabet, so such text
    // cannot be a sealed token and passes without an error.
    const std::vector<std::string> passThrough = {"", "a.b", "not base64!"};
    for (const std::string& s : passThrough) {
        const Unprotected u = p.unprotect(s);
        EXPECT_EQ(u.text, s);
        EXPECT_FALSE(u.error) << u.error.text();
    }
}

TEST(KeyFileProtection, ForeignOrChangedTokenComesBackAsStored) {
    TempDir tmp;
    KeyFileProtection mine(tmp / "mine.key");
    KeyFileProtection theirs(tmp / "theirs.key");
    const std::string sealed = mine.protect("secret").value();
    // Gives the second object a real key, so that opening fails because the key is different and
    // not because it is absent.
    ASSERT_TRUE(theirs.protect("make their key").has_value());

    std::string raw = base64Decode(sealed).value();
    // One bit flipped in the middle, then encoded again: the text is still valid Base64 and only
    // its content is damaged.
    raw[raw.size() / 2] = static_cast<char>(raw[raw.size() / 2] ^ 1);
    const std::vector<std::pair<KeyFileProtection*, std::string>> cases = {
        {&theirs, sealed}, {&mine, base64Encode(raw)}, {&mine, base64Encode("short")}};
    for (const auto& [p, stored] : cases) {
        const Unprotected u = p->unprotect(stored);
        EXPECT_EQ(u.text, stored);
        EXPECT_TRUE(u.error);
    }
}

TEST(KeyFileProtection, BrokenKeyFileOrNoHomeFailsToProtect) {
    TempDir tmp;
    writeBytes(tmp / "short.key", "0123456789");
    std::filesystem::create_directory(tmp / "dir.key");
    // Ten bytes instead of 32, a directory in place of a file, and the empty path that
    // defaultTokenKeyPath() gives when there is no home.
    for (const auto& keyFile : {tmp / "short.key", tmp / "dir.key", std::filesystem::path()}) {
        SCOPED_TRACE(keyFile);
        KeyFileProtection p(keyFile);
        EXPECT_FALSE(p.protect("token").has_value());
    }
    EXPECT_EQ(readBytes(tmp / "short.key"), "0123456789") << "a key file is never replaced";
}

TEST(KeyFileProtection, RacingFirstUsesAgreeOnOneKey) {
    for (int round = 0; round < 5; ++round) {
        TempDir tmp;
        const auto keyFile = tmp / "token.key";
        constexpr int kThreads = 4;
        std::vector<std::string> sealed(kThreads);
        {
            // The jthreads join when this block ends, so the results are complete before they are
            // read. Each thread writes its own element, which needs no lock.
            std::vector<std::jthread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    // A failed protect leaves an empty string, which opens as empty and so fails
                    // the comparison with the thread's number below.
                    sealed[static_cast<std::size_t>(i)] =
                        KeyFileProtection(keyFile).protect(std::to_string(i)).value_or("");
                });
            }
        }
        KeyFileProtection reader(keyFile);
        for (int i = 0; i < kThreads; ++i) {
            // One reader opens all four tokens, which works only if every thread sealed with the
            // key that ended up in the file.
            EXPECT_EQ(reader.unprotect(sealed[static_cast<std::size_t>(i)]).text, std::to_string(i));
        }
        EXPECT_EQ(nuo::testing::listDir(tmp.path()), std::set<std::string>{"token.key"});
    }
}

TEST(KeyFileProtection, KeyLivesInTheUsersDataDirectory) {
    // Copied into strings, since setenv and unsetenv may invalidate the pointers getenv returned.
    const std::string savedData = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    const char* home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    const bool hadHome = home != nullptr;
    // nullptr unsets a variable and "" sets it empty; both count as absent. Without a data
    // directory or a home the path is empty.
    const std::vector<std::tuple<const char*, const char*, std::filesystem::path>> cases = {
        {"/x/data", "/h", "/x/data/NUO VPN/token.key"},
        {"", "/h", "/h/.local/share/NUO VPN/token.key"},
        {nullptr, "/h", "/h/.local/share/NUO VPN/token.key"},
        {nullptr, "", ""},
        {nullptr, nullptr, ""},
    };
    for (const auto& [data, h, expected] : cases) {
        data ? ::setenv("XDG_DATA_HOME", data, 1) : ::unsetenv("XDG_DATA_HOME");
        h ? ::setenv("HOME", h, 1) : ::unsetenv("HOME");
        EXPECT_EQ(defaultTokenKeyPath(), expected);
    }
    ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    // The environment is shared by the whole process, so later tests need HOME back, or unset
    // again if it was unset.
    hadHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
}

// The settings file alone does not give up the token: another account's key cannot open it.
TEST(KeyFileProtection, SettingsFileCopiedElsewhereDoesNotYieldTheToken) {
    TempDir mine;
    TempDir elsewhere;
    // The key lies in a subdirectory beside the settings, and only settings.json is copied, so the
    // second store has the sealed token without its key.
    Store(mine.path(), std::make_unique<KeyFileProtection>(mine / "k" / "token.key")).SetToken("secret");
    std::filesystem::copy_file(mine / "settings.json", elsewhere / "settings.json");
    Store copy(elsewhere.path(), std::make_unique<KeyFileProtection>(elsewhere / "k" / "token.key"));
    EXPECT_NE(copy.Token(), "secret");
    // Reading it from the original place shows that the token was really saved; otherwise the
    // check above would pass for nothing.
    EXPECT_EQ(Store(mine.path(), std::make_unique<KeyFileProtection>(mine / "k" / "token.key")).Token(),
              "secret");
}

}  // namespace
}  // namespace nuo::config
