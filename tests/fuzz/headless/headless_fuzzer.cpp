// libFuzzer target: the input as request lines for the dispatcher the headless host runs, with
// methods of every parameter and result kind the application binds. Every request gets exactly
// one answer line, a JSON object whose "id" is a number, a string or null.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "common/json_parse.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Target {
    std::string Echo(std::string s) { return s; }
    std::int64_t Twice(std::int64_t n) { return n / 2 * 2; }
    void Toggle(bool) {}
    nuo::Error Refuse(std::string why) { return why.empty() ? nuo::Error() : nuo::Error(why); }
    nuo::Result<std::vector<std::string>> Split(std::string s, std::int64_t n, bool keep) {
        if (n < 0) return nuo::fail("negative");
        std::vector<std::string> out;
        if (keep) out.push_back(s.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(n, 64))));
        return out;
    }
    std::optional<std::string> Maybe() { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::mutex mu;
    std::vector<std::string> lines;
    Target target;
    std::size_t requests = 0;
    {
        // Calls run in line: the threads are not what is fuzzed here, and would cost most of the time.
        nuo::app::Dispatcher d(
            [&](const std::string& line) {
                std::lock_guard lock(mu);
                lines.push_back(line);
            },
            [](std::function<void()> call) { call(); });
        d.bind("Echo", &target, &Target::Echo);
        d.bind("Twice", &target, &Target::Twice);
        d.bind("Toggle", &target, &Target::Toggle);
        d.bind("Refuse", &target, &Target::Refuse);
        d.bind("Split", &target, &Target::Split);
        d.bind("Maybe", &target, &Target::Maybe);
        const std::string_view input(reinterpret_cast<const char*>(data), size);
        std::size_t start = 0;
        while (start <= input.size()) {
            std::size_t end = input.find('\n', start);
            if (end == std::string_view::npos) end = input.size();
            std::string_view line = input.substr(start, end - start);
            if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
                d.handle(line);
                ++requests;
            }
            start = end + 1;
        }
        d.wait();
    }
    check(lines.size() == requests);
    for (const auto& line : lines) {
        auto msg = nuo::json::parseBounded(line);
        check(msg.has_value() && msg->is_object() && msg->contains("id"));
        const auto& id = (*msg)["id"];
        check(id.is_number() || id.is_string() || id.is_null());
        check(msg->contains("result") != msg->contains("error"));
    }
    return 0;
}
