/*
 * Tests the Windows protection of the token, sealing a text and opening it again along with the
 * inputs that pass through or fail, and the choice of the data directory from APPDATA. The
 * protection calls the system directly, so these tests need a real user profile or an equivalent.
 */
#include "config/windows/dpapi.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "config/base64.h"
#include "config/data_dir.h"

namespace nuo::config {
namespace {

TEST(Dpapi, RoundTripThroughBase64) {
    const Result<std::string> sealed = DPAPIEncrypt("session-token");
    ASSERT_TRUE(sealed) << sealed.error().text();
    // The sealed form must be Base64, as it is kept as text in the settings.
    ASSERT_TRUE(base64Decode(*sealed).has_value()) << *sealed;
    EXPECT_EQ(sealed->find("session-token"), std::string::npos);
    const Unprotected opened = DPAPIDecrypt(*sealed);
    EXPECT_EQ(opened.text, "session-token");
    EXPECT_FALSE(opened.error) << opened.error.text();
}

TEST(Dpapi, EmptyAndNonBase64PassUnchanged) {
    EXPECT_EQ(DPAPIEncrypt("").value(), "");
    // Text that is not Base64 is taken as a token in plain form and returned without an error.
    for (const std::string s : {"", "a.b", "not base64!"}) {
        const Unprotected u = DPAPIDecrypt(s);
        EXPECT_EQ(u.text, s);
        EXPECT_FALSE(u.error) << u.error.text();
    }
}

TEST(Dpapi, FailedUnprotectReturnsTheStoredText) {
    // Valid Base64 around bytes that Windows did not seal: decoding succeeds and only the
    // unprotect step fails.
    const std::string stored = base64Encode("these bytes were never protected");
    const Unprotected u = DPAPIDecrypt(stored);
    EXPECT_EQ(u.text, stored);
    const std::string prefix = "CryptUnprotectData: ";
    ASSERT_GT(u.error.text().size(), prefix.size());
    EXPECT_EQ(u.error.text().substr(0, prefix.size()), prefix);
    EXPECT_FALSE(u.error.cause().text().empty());
}

TEST(DataDirectory, FollowsAppData) {
    wchar_t saved[32768];
    const DWORD n = GetEnvironmentVariableW(L"APPDATA", saved, 32768);
    const std::vector<std::pair<const wchar_t*, std::filesystem::path>> cases = {
        {L"C:\\Users\\\x00e9l\\AppData\\Roaming", L"C:\\Users\\\x00e9l\\AppData\\Roaming\\NUO VPN"},
        {L"", L"NUO VPN"},
        {nullptr, L"NUO VPN"},
    };
    for (const auto& [value, expected] : cases) {
        // A null value removes the variable, which gives the last case.
        SetEnvironmentVariableW(L"APPDATA", value);
        EXPECT_EQ(dataDirectory(), expected);
    }
    SetEnvironmentVariableW(L"APPDATA", n > 0 ? saved : nullptr);
}

}  // namespace
}  // namespace nuo::config
