// The runtime loader under Wine with a stand-in runtime library: found through the updater's
// registry value, loaded from there, its creation export called with our options object, and
// its answer delivered to our handler.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "shell/windows/webview2_loader.h"

namespace nuo::shell {
namespace {

namespace fs = std::filesystem;

// Lies under HKEY_CURRENT_USER wherever it is used here, so writing and deleting it takes no
// elevated rights.
constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

fs::path exeDir() {
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(buf).parent_path();
}

// The runtime's user-level registration, removed again when the test ends.
class UserRuntimeKey {
public:
    explicit UserRuntimeKey(const std::wstring& folder) {
        HKEY key;
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        // REG_SZ data is measured in bytes and includes the terminating null: the nine characters
        // of "EBWebView" give (9 + 1) * 2 = 20.
        RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    // The value goes with its key, so the next folder in a loop or the next test starts
    // unregistered.
    ~UserRuntimeKey() { RegDeleteKeyW(HKEY_CURRENT_USER, kKey); }
};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / L"nuo-wv2-loader-test";
        // Clears what an aborted run left behind; copy_file below fails when its target already
        // exists.
        fs::remove_all(root_);
        fs::create_directories(root_ / L"EBWebView" / L"x64");
        fs::copy_file(exeDir() / L"EmbeddedBrowserWebView.dll", root_ / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");
    }
    void TearDown() override {
        // With an error_code a failed removal does not throw. The last test leaves the copied DLL
        // loaded, and a mapped DLL may refuse deletion.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(LoaderTest, FindsNoRuntimeWithoutItsRegistration) {
    // The result is ignored because the key is normally absent already.
    RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
    EXPECT_FALSE(findWebView2Runtime());
}

TEST_F(LoaderTest, IgnoresARelativeOrMissingFolder) {
    // The first folder is relative, the second absolute but never created. Each key is destroyed
    // at the end of its pass, so the two cases cannot mix.
    for (const std::wstring& folder : {std::wstring(L"EBWebView"), (root_ / L"absent").wstring()}) {
        UserRuntimeKey key(folder);
        EXPECT_FALSE(findWebView2Runtime()) << fs::path(folder).string();
    }
}

TEST_F(LoaderTest, StartsTheRegisteredRuntimeThroughItsOwnExport) {
    UserRuntimeKey key((root_ / L"EBWebView").wstring());
    auto dll = findWebView2Runtime();
    ASSERT_TRUE(dll);
    EXPECT_EQ(*dll, root_ / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");

    // Starts as a success code, so the check for ERROR_CANCELLED (1223, as an HRESULT 0x800704C7)
    // passes only if the handler stored the runtime's answer.
    HRESULT answered = S_OK;
    bool called = false;
    // The returned Error tells whether the call could be made, while hr carries the runtime's own
    // answer. The handler writes to locals by reference and is checked right after the call, so it
    // has to run before createWebView2Environment returns.
    Error err = createWebView2Environment(*dll, root_ / L"data", [&](HRESULT hr, wv2::ICoreWebView2Environment* env) {
        called = true;
        answered = hr;
        EXPECT_EQ(env, nullptr);
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(called);
    EXPECT_EQ(answered, HRESULT_FROM_WIN32(ERROR_CANCELLED));

    // GetModuleHandleW loads nothing: given the full path, it finds the module only if the loader
    // has already loaded that very copy.
    HMODULE runtime = GetModuleHandleW(dll->c_str());
    ASSERT_NE(runtime, nullptr) << "the registered library was not the one loaded";
    using LastCall = const wchar_t* (*)();
    auto last = reinterpret_cast<LastCall>(reinterpret_cast<void*>(GetProcAddress(runtime, "FakeRuntimeLastCall")));
    ASSERT_NE(last, nullptr);
    std::wstring expected = L"check=1 type=0 folder=" + (root_ / L"data").wstring() +
                            L" target=86.0.616.0 sso=0 args=--renderer-process-limit=1 --disable-background-networking"
                            L" --disable-component-update --disable-extensions --disable-features=msSmartScreenProtection";
    EXPECT_EQ(std::wstring(last()), expected);
}

}  // namespace
}  // namespace nuo::shell
