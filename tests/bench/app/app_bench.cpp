// Round-trip time of GetVPNStatus through the dispatcher (in process) and through the headless
// host (JSON lines over pipes), median and 99th percentile over 10,000 calls, and the host's
// resident memory after start and after those calls. A program, not a test.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bindings.h"
#include "app/dispatcher.h"
#include "common/random.h"
#include "../../integration/app/host_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 10000;

// Sorts the caller's samples in place and picks by index: of 10,000, the median is element 5000
// and the 99th percentile element 9900. The vector must not be empty.
void report(const char* what, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    std::printf("%-34s median %8.1f us   p99 %8.1f us   (%zu calls)\n", what, us[us.size() / 2],
                us[us.size() * 99 / 100], us.size());
}

// Finds the VmRSS line in the process's status file; strtol skips the blanks after the 6-character
// label and stops at the unit. Returns -1 if the file cannot be read or has no such line.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace

int main() {
    // A new directory for each run, set as the XDG base before the app is made, keeps the user's
    // own settings out of the measurement.
    auto home = std::filesystem::temp_directory_path() / ("nuo-app-bench-" + nuo::newUUIDv4());
    ::setenv("XDG_CONFIG_HOME", (home / "c").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "d").c_str(), 1);

    {
        // Unreachable service addresses: GetVPNStatus never asks the service.
        nuo::app::NewAppOptions o;
        o.baseURLs = {"http://127.0.0.1:1"};
        auto app = nuo::app::NewApp(std::move(o));
        std::mutex mu;
        std::condition_variable cv;
        int answered = 0;
        // Works whether the answer comes inside handle() or from another thread, since the loop
        // takes mu only after handle() returns. The mutex, condition and counter are declared
        // first so that they outlive the dispatcher.
        nuo::app::Dispatcher d([&](const std::string&) {
            std::lock_guard lock(mu);
            ++answered;
            cv.notify_all();
        });
        nuo::app::bindApp(d, *app);
        std::vector<double> us;
        us.reserve(kCalls);
        for (int i = 0; i < kCalls; ++i) {
            auto t0 = Clock::now();
            d.handle(R"({"id":)" + std::to_string(i) + R"(,"method":"GetVPNStatus","args":[]})");
            std::unique_lock lock(mu);
            // One call is in flight at a time: call 0 waits for a count of 1. An answer that came
            // before the wait is seen at once.
            cv.wait(lock, [&] { return answered == i + 1; });
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        report("dispatcher (in process)", us);
    }

    {
        nuo::app::testing::HostProcess h(NUO_HEADLESS, {});
        // The first answer shows that the host is running, so its start-up stays out of the
        // timings and the first memory reading.
        h.send(R"({"id":0,"method":"GetAppVersion","args":[]})");
        h.waitLine([](const std::string& l) { return l.starts_with(R"({"id":0,)"); });
        pid_t pid = h.pid();
        long before = rssKiB(pid);
        std::vector<double> us;
        us.reserve(kCalls);
        for (int i = 1; i <= kCalls; ++i) {
            // The closing comma keeps id 1 from matching the answer to id 10.
            std::string prefix = R"({"id":)" + std::to_string(i) + ",";
            auto t0 = Clock::now();
            h.send(prefix + R"("method":"GetVPNStatus","args":[]})");
            h.waitLast([&](const std::string& l) { return l.starts_with(prefix); });
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        long after = rssKiB(pid);
        report("headless host (JSON lines, pipes)", us);
        std::printf("headless host resident memory: %ld KiB after start, %ld KiB after %d calls\n", before, after, kCalls);
    }
    // With an error code, a failed removal does not throw, and the exit status stays 0.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
