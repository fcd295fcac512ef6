// The Windows window with the stand-in runtime (FakeRuntimeProvideViews): which documents the
// bridge answers. A web message reaches the dispatcher only when its Source is the page's origin
// and the view shows the page; answers and events are posted only while the view's Source is the
// page's. The window, the real bridge and its dispatcher run as in the program, the test thread
// playing everything outside them.
#include "shell/windows/webview_window.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/bridge.h"

namespace nuo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path exeDir() {
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(buf).parent_path();
}

template <class F>
F exportOf(HMODULE lib, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

// What the program binds, reduced to one method that counts its calls.
struct Target {
    std::atomic<int> touched{0};
    int Touch() { return ++touched; }
};

// The shell's side: the real bridge between the window and the dispatcher.
class Shell final : public PageHost {
public:
    explicit Shell(std::function<NativeWindow*()> window)
        : window_(std::move(window)),
          bridge_([this] { wakeWindow(); },
                  [this](const std::vector<std::string>& lines) { window_()->deliver(lines); },
                  [](std::string_view) { return app::Outcome::failure("no window requests here"); }) {
        bridge_.dispatcher().bind("Touch", &target, &Target::Touch);
    }
    void pageMessage(std::string_view text) override { bridge_.pageMessage(text); }
    void pageMessageNotText() override { bridge_.pageMessageNotText(); }
    bool closeRequested() override { return false; }
    void runUiTasks() override { bridge_.runUiTasks(); }

    Bridge& bridge() { return bridge_; }
    Target target;

private:
    void wakeWindow() {
        if (NativeWindow* w = window_()) w->wake();
    }
    std::function<NativeWindow*()> window_;
    Bridge bridge_;
};

class WebViewWindowTest : public ::testing::Test {
protected:
    using ProvideViews = void (*)(BOOL);
    using Log = const wchar_t* (*)();
    using ClearLog = void (*)();
    using Navigate = BOOL (*)(LPCWSTR);
    using PostFromPage = BOOL (*)(LPCWSTR, LPCWSTR);

    void SetUp() override {
        // Wine makes no window without one; scripts/test.d/60-windows-app runs these with Xvfb.
        if (!GetEnvironmentVariableW(L"DISPLAY", nullptr, 0)) GTEST_SKIP() << "no display";
        fs::path runtime = exeDir() / L"EmbeddedBrowserWebView.dll";
        lib_ = LoadLibraryW(runtime.c_str());
        ASSERT_NE(lib_, nullptr);
        provideViews_ = exportOf<ProvideViews>(lib_, "FakeRuntimeProvideViews");
        log_ = exportOf<Log>(lib_, "FakeRuntimeLog");
        clearLog_ = exportOf<ClearLog>(lib_, "FakeRuntimeClearLog");
        navigate_ = exportOf<Navigate>(lib_, "FakeRuntimeNavigate");
        postFromPage_ = exportOf<PostFromPage>(lib_, "FakeRuntimePostFromPage");
        ASSERT_TRUE(provideViews_ && log_ && clearLog_ && navigate_ && postFromPage_);
        provideViews_(TRUE);
        clearLog_();

        WindowOptions options;
        options.platformName = "Windows";
        data_ = fs::temp_directory_path() / L"nuo-webview-window-test";
        window_ = std::make_unique<WebViewWindow>(options, WebViewSettings{runtime, data_}, shell_);
        ui_ = std::thread([this] {
            error_ = window_->run();
            ended_ = true;
        });
        // The stand-in runtime makes the view before the window's loop starts.
        ASSERT_TRUE(onUi<bool>([this] { return viewReady(); })) << "no view";
    }

    void TearDown() override {
        if (window_) {
            if (!ended_)
                onUi<bool>([this] {
                    window_->quit();
                    return true;
                });
            ui_.join();
            shell_.bridge().close();
            shell_.bridge().dispatcher().wait();
            EXPECT_FALSE(error_) << error_.text();
        }
        if (provideViews_) provideViews_(FALSE);
        if (lib_) FreeLibrary(lib_);
        std::error_code ec;
        fs::remove_all(data_, ec);
    }

    // Runs `fn` on the window's thread and returns its value.
    template <class T>
    T onUi(std::function<T()> fn) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        shell_.bridge().ui().post([promise, fn] { promise->set_value(fn()); });
        // The window may not be there yet to take the first wake: wake it until it answers.
        for (int i = 0; i < 1000 && !ended_; ++i) {
            if (future.wait_for(10ms) == std::future_status::ready) return future.get();
            window_->wake();
        }
        if (future.wait_for(0ms) == std::future_status::ready) return future.get();
        ADD_FAILURE() << (ended_ ? "the window's loop has ended: " + error_.text()
                                 : "the window's thread did not answer");
        return T{};
    }

    template <class F>
    bool eventually(F f) {
        for (int i = 0; i < 300; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool viewReady() {
        std::wstring log = log_();
        return log.find(L"Navigate ") != std::wstring::npos;
    }
    std::wstring log() {
        return onUi<std::wstring>([this] { return std::wstring(log_()); });
    }
    void clearLog() {
        onUi<bool>([this] {
            clearLog_();
            return true;
        });
    }
    bool navigate(const std::wstring& uri) {
        return onUi<bool>([this, uri] { return navigate_(uri.c_str()) != FALSE; });
    }
    bool post(const std::wstring& source, const std::wstring& text) {
        return onUi<bool>(
            [this, source, text] { return postFromPage_(source.c_str(), text.c_str()) != FALSE; });
    }
    void deliver(std::vector<std::string> lines) {
        onUi<bool>([this, lines] {
            window_->deliver(lines);
            return true;
        });
    }
    // Lets calls in flight end and their answers reach the window.
    void settle() {
        shell_.bridge().dispatcher().wait();
        onUi<bool>([] { return true; });
        onUi<bool>([] { return true; });
    }

    HMODULE lib_ = nullptr;
    ProvideViews provideViews_ = nullptr;
    Log log_ = nullptr;
    ClearLog clearLog_ = nullptr;
    Navigate navigate_ = nullptr;
    PostFromPage postFromPage_ = nullptr;
    fs::path data_;
    std::unique_ptr<WebViewWindow> window_;
    Shell shell_{[this]() -> NativeWindow* { return window_.get(); }};
    std::thread ui_;
    std::atomic<bool> ended_{false};
    Error error_;  // run()'s, once ended_
};

constexpr wchar_t kTouch[] = LR"({"id":7,"method":"Touch","args":[]})";

TEST_F(WebViewWindowTest, ThePageLoadsFromItsOriginWithTheBridgeForItsTopDocumentOnly) {
    std::wstring all = log();
    EXPECT_NE(all.find(L"Navigate https://nuo-vpn.invalid/index.html\n"), std::wstring::npos) << all;
    EXPECT_NE(
        all.find(
            LR"((window.top === window && location.protocol + "//" + location.host === "https://nuo-vpn.invalid"))"),
        std::wstring::npos)
        << all;
}

TEST_F(WebViewWindowTest, TheTopDocumentOfThePageIsAnswered) {
    clearLog();
    ASSERT_TRUE(post(L"https://nuo-vpn.invalid/index.html", kTouch));
    ASSERT_TRUE(eventually([this] { return log().find(L"PostWebMessageAsJson ") != std::wstring::npos; }));
    EXPECT_EQ(shell_.target.touched.load(), 1);
    std::wstring all = log();
    EXPECT_NE(all.find(LR"(PostWebMessageAsJson ["{\"id\":7,\"result\":1}"])"), std::wstring::npos) << all;
    EXPECT_EQ(all.find(L"ExecuteScript"), std::wstring::npos) << all;
}

TEST_F(WebViewWindowTest, AMessageFromAnotherOriginIsNeitherDispatchedNorAnswered) {
    clearLog();
    for (const wchar_t* source :
         {L"https://evil.example/", L"data:text/html,<script>x</script>", L"about:blank",
          L"https://nuo-vpn.invalid.evil.example/", L"https://nuo-vpn.invalid@evil.example/",
          L"http://nuo-vpn.invalid/", L"https://nuo-vpn.invalid:444/", L"blob:https://nuo-vpn.invalid/1",
          L"nuo://app/", L""}) {
        ASSERT_TRUE(post(source, kTouch)) << source;
        // Not even a malformed message from there is answered.
        ASSERT_TRUE(post(source, L"not json")) << source;
    }
    settle();
    EXPECT_EQ(shell_.target.touched.load(), 0);
    std::wstring all = log();
    EXPECT_EQ(all.find(L"PostWebMessage"), std::wstring::npos) << all;
    EXPECT_EQ(all.find(L"ExecuteScript"), std::wstring::npos) << all;
}

TEST_F(WebViewWindowTest, WhileTheViewIsElsewhereNothingIsTakenOrPosted) {
    for (const wchar_t* elsewhere : {L"https://evil.example/page", L"data:text/html,hi"}) {
        ASSERT_TRUE(navigate(elsewhere));
        clearLog();
        // Even a message that names the page's origin as its Source: the view does not show the page.
        ASSERT_TRUE(post(L"https://nuo-vpn.invalid/index.html", kTouch));
        ASSERT_TRUE(post(elsewhere, kTouch));
        shell_.bridge().dispatcher().emit("vpnStatus", "connected");
        deliver({R"({"event":"direct","data":null})"});
        settle();
        EXPECT_EQ(shell_.target.touched.load(), 0) << elsewhere;
        std::wstring all = log();
        EXPECT_EQ(all.find(L"PostWebMessage"), std::wstring::npos) << all;
        EXPECT_EQ(all.find(L"ExecuteScript"), std::wstring::npos) << all;
    }
    // Back on the page, it is answered again.
    ASSERT_TRUE(navigate(L"https://nuo-vpn.invalid/index.html"));
    clearLog();
    deliver({R"({"event":"back","data":null})"});
    EXPECT_NE(log().find(LR"(PostWebMessageAsJson ["{\"event\":\"back\",\"data\":null}"])"),
              std::wstring::npos)
        << log();
}

// Hidden, the view stops painting, its processes aim at a low memory level, and the page is told
// so, which pauses its endless animations; shown again, all three go back.
TEST_F(WebViewWindowTest, AHiddenWindowStopsItsViewAndTellsThePage) {
    clearLog();
    onUi<bool>([this] {
        window_->hide();
        return true;
    });
    std::wstring all = log();
    EXPECT_NE(all.find(L"put_IsVisible 0\n"), std::wstring::npos) << all;
    EXPECT_NE(all.find(L"put_MemoryUsageTargetLevel 1\n"), std::wstring::npos) << all;
    EXPECT_NE(all.find(LR"(classList.toggle("nuo-window-inactive", true))"), std::wstring::npos) << all;
    clearLog();
    onUi<bool>([this] {
        window_->show();
        return true;
    });
    all = log();
    EXPECT_NE(all.find(L"put_IsVisible 1\n"), std::wstring::npos) << all;
    EXPECT_NE(all.find(L"put_MemoryUsageTargetLevel 0\n"), std::wstring::npos) << all;
    EXPECT_EQ(all.find(L"put_IsVisible 0\n"), std::wstring::npos) << all;
}

}  // namespace
}  // namespace nuo::shell
