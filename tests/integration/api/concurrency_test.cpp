// Logins, fetches and sign-outs from several threads over one client (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/auth.h"
#include "dev_service.h"

namespace nuo::api {
namespace {

using testing::DevService;

// Four threads share one client and one AuthManager, and each runs six rounds of login, fetches
// and state reads, with a sign-out in some rounds. Errors outside the allowed set are counted and
// their texts kept for the failure message. After the join every login must have succeeded, and a
// last sign-out must leave neither token nor user.
TEST(AuthConcurrency, LoginsFetchesAndLogoutsFromSeveralThreads) {
    DevService svc;
    const std::string err = svc.start();
    ASSERT_EQ(err, "") << err;
    auto client = svc.client(3, std::chrono::milliseconds(20));
    AuthManager auth(*client);

    // Another thread's sign-out may take the token away between a login and the next request.
    const std::set<std::string> allowed = {"", "unauthorized"};
    std::atomic<int> unexpected{0};
    std::atomic<int> signedIn{0};
    std::mutex seenMu;
    std::set<std::string> seen;
    auto note = [&](const Error& e) {
        if (!allowed.contains(e.text())) {
            ++unexpected;
            std::lock_guard lock(seenMu);
            seen.insert(e.text());
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop variable changes while the thread runs;
        // everything else is shared by reference and outlives the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                auto u = auth.Login(DevService::kDemoEmail, DevService::kPassword);
                if (u) ++signedIn;
                else note(u.error());
                if (auto f = auth.FetchUser(); !f) note(f.error());
                if (auto l = auth.GetLocations(); !l) note(l.error());
                (void)auth.GetUser();
                (void)auth.GetPending2FA();
                (void)client->GetToken();
                // Spreads the sign-outs over the rounds: thread 0 signs out in rounds 0 and 3,
                // thread 1 in 2 and 5, thread 2 in 1 and 4.
                if ((i + t) % 3 == 0) auth.Logout();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(unexpected.load(), 0) << [&] {
        std::string all;
        for (const auto& s : seen) all += s + "; ";
        return all;
    }();
    EXPECT_EQ(signedIn.load(), 24);

    // Which thread finished last is open, so the state is made definite before it is checked.
    auth.Logout();
    EXPECT_EQ(client->GetToken(), "");
    EXPECT_FALSE(auth.GetUser());
}

}  // namespace
}  // namespace nuo::api
