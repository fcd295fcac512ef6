#pragma once
// What the fakes of one platform were asked, in the order they were asked, shared by the fakes of
// every concern so that a test can tell the order of calls across concerns.
#include <mutex>
#include <string>
#include <vector>

namespace nuo::vpn::testing {

class EventLog {
public:
    void add(std::string event);
    std::vector<std::string> events();
    int count(const std::string& event);

private:
    std::mutex mu_;
    std::vector<std::string> events_;
};

}  // namespace nuo::vpn::testing
