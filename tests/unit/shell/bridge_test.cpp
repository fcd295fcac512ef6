/*
 * Drives a Bridge from both ends: page messages and events go in, and the tests read the scripts
 * that come out. The wake callback only sets a flag under a mutex, since it may come from another
 * thread. The test thread then calls runUiTasks, where deliveries and window requests are expected
 * to run. Three bound methods on Target stand in for the program's own, two of them built to need
 * each other.
 */
#include "shell/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "shell/bridge_script.h"

namespace nuo::shell {
namespace {

using namespace std::chrono_literals;

struct Target {
    std::promise<void> gate;
    // Initialized from gate, so it has to stay declared after it.
    std::shared_future<void> opened = gate.get_future().share();

    std::string Echo(std::string s) { return s; }
    // Completes only when Open runs while it waits: the calls overlap.
    bool Wait() { return opened.wait_for(10s) == std::future_status::ready; }
    // A promise takes its value once: a second Open on the same Target would throw
    // std::future_error.
    void Open() { gate.set_value(); }
};

// The test thread plays the UI thread: it runs the queued work whenever the bridge wakes it.
struct BridgeTest : ::testing::Test {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu. It remembers a wake that arrives while the test thread is not waiting on cv,
    // which the condition variable alone would lose.
    bool woken = false;
    // The three lists below have no lock: they rely on the callbacks running on the test thread,
    // which the tests check through scriptThreads and uiThread.
    std::vector<std::string> scripts;
    std::vector<std::thread::id> scriptThreads;
    std::vector<std::string> requests;
    std::thread::id uiThread = std::this_thread::get_id();
    std::string clipboard = "vless://clip";

    // Declared before bridge, so it is destroyed after it and the pointers bound in SetUp outlive
    // the dispatcher.
    Target target;
    Bridge bridge{[this] {
                      std::lock_guard lock(mu);
                      woken = true;
                      cv.notify_all();
                  },
                  [this](const std::vector<std::string>& lines) {
                      // One delivery may carry several lines, so the size of scripts counts
                      // deliveries and not messages.
                      scripts.push_back(deliveryScript(lines, "nuo://app"));
                      scriptThreads.push_back(std::this_thread::get_id());
                  },
                  [this](std::string_view name) {
                      requests.emplace_back(name);
                      EXPECT_EQ(std::this_thread::get_id(), uiThread);
                      if (name == "clipboardRead") return app::Outcome::success(clipboard);
                      if (name == "hide") return app::Outcome::success();
                      return app::Outcome::failure("unknown shell request");
                  }};

    void SetUp() override {
        bridge.dispatcher().bind("Echo", &target, &Target::Echo);
        bridge.dispatcher().bind("Wait", &target, &Target::Wait);
        bridge.dispatcher().bind("Open", &target, &Target::Open);
    }

    // Runs the UI thread's work until `count` answers or events have reached the page.
    std::string deliveredUntil(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::unique_lock lock(mu);
                // The 50ms limit lets the loop run the UI work and recheck the deadline even when
                // no wake comes.
                cv.wait_for(lock, 50ms, [this] { return woken; });
                // Cleared before runUiTasks, so a wake that comes during the run stays set for the
                // next round.
                woken = false;
            }
            bridge.runUiTasks();
            std::string all;
            for (const auto& s : scripts) all += s;
            size_t n = 0;
            // Counts the calls of r in all scripts since the test began, so `count` is a running
            // total and not the number still to come.
            for (size_t at = all.find(" r("); at != std::string::npos; at = all.find(" r(", at + 1)) ++n;
            if (n >= count) return all;
        }
        ADD_FAILURE() << "only " << scripts.size() << " scripts delivered";
        return {};
    }
};

TEST_F(BridgeTest, AnswersReachThePageOnTheUiThreadOnly) {
    bridge.pageMessage(R"({"id":1,"method":"Echo","args":["hi"]})");
    // Gives a worker time to finish the call, so that a delivery from the wrong thread would show
    // up in scripts.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(scripts.empty());  // nothing runs in the page until the UI thread takes it
    auto all = deliveredUntil(1);
    // The answer is JSON inside a script's string literal, so its quotes arrive with a backslash
    // before them.
    EXPECT_NE(all.find(R"(\"id\":1,\"result\":\"hi\")"), std::string::npos) << all;
    for (auto id : scriptThreads) EXPECT_EQ(id, uiThread);
}

TEST_F(BridgeTest, CallsOverlapAndEachAnswers) {
    bridge.pageMessage(R"({"id":1,"method":"Wait","args":[]})");
    // If calls ran one after another, Wait would hold this one back for its full 10s and then
    // answer false.
    bridge.pageMessage(R"({"id":2,"method":"Open","args":[]})");
    auto all = deliveredUntil(2);
    EXPECT_NE(all.find(R"(\"id\":1,\"result\":true)"), std::string::npos) << all;
    EXPECT_NE(all.find(R"(\"id\":2,\"result\":null)"), std::string::npos) << all;
}

TEST_F(BridgeTest, ManyMessagesShareFewScripts) {
    // Everything is emitted before the first runUiTasks, so the events pile up and can share a
    // script.
    for (int i = 0; i < 200; ++i) bridge.dispatcher().emit("tick", i);
    deliveredUntil(200);
    EXPECT_LE(scripts.size(), 2u);
}

TEST_F(BridgeTest, WindowRequestsRunOnTheUiThread) {
    bridge.pageMessage(R"({"id":1,"shell":"clipboardRead"})");
    bridge.pageMessage(R"({"id":2,"shell":"hide"})");
    bridge.pageMessage(R"({"id":3,"shell":"explode"})");
    auto all = deliveredUntil(3);
    EXPECT_NE(all.find(R"(\"id\":1,\"result\":\"vless://clip\")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"(\"id\":2,\"result\":null)"), std::string::npos) << all;
    EXPECT_NE(all.find(R"(\"id\":3,\"error\":\"unknown shell request\")"), std::string::npos) << all;
}

TEST_F(BridgeTest, BadMessagesAreAnsweredAsErrors) {
    bridge.pageMessage("not json");
    bridge.pageMessageNotText();
    bridge.pageMessage(R"({"id":7,"method":"Nope","args":[]})");
    bridge.pageMessage(R"({"id":8,"method":"Echo","args":[42]})");
    // The texts below do not tell the first two answers apart; the count of 4 is what demands one
    // for each message.
    auto all = deliveredUntil(4);
    EXPECT_NE(all.find(R"(\"id\":null,\"error\":\"invalid request: not a JSON object\")"), std::string::npos) << all;
    // Quotes within the message are escaped twice: "Nope" becomes \"Nope\" in the JSON and
    // \\\"Nope\\\" in the script.
    EXPECT_NE(all.find(R"(\"id\":7,\"error\":\"unknown method \\\"Nope\\\"\")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"(\"id\":8,\"error\")"), std::string::npos) << all;
}

TEST_F(BridgeTest, AfterCloseNothingReachesThePageAndWindowRequestsFail) {
    // A window request waits for the UI thread; the loop ends instead.
    bridge.pageMessage(R"({"id":1,"shell":"clipboardRead"})");
    {
        std::unique_lock lock(mu);
        // The wake shows that the request is queued; closing earlier would test a request made
        // after close instead.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [this] { return woken; }));
    }
    // No runUiTasks has run yet, so close itself has to end the pending request, or the wait below
    // would not return.
    bridge.close();
    bridge.dispatcher().wait();  // the waiting call has ended
    bridge.runUiTasks();
    bridge.dispatcher().emit("late", nullptr);
    bridge.runUiTasks();
    EXPECT_TRUE(scripts.empty());
    EXPECT_TRUE(requests.empty());
}

}  // namespace
}  // namespace nuo::shell
