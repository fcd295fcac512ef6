#pragma once
// One program instance per user: the first owns an abstract Unix socket whose name carries the
// user id; a later start asks it to show its window and ends.
#include <functional>
#include <memory>
#include <string>

namespace nuo::shell {

class SingleInstance {
public:
    // Claims `name`. Null when an instance of this user already holds it; that instance has been
    // asked to show its window. When the name cannot be claimed for another reason (taken by
    // another user, no sockets), the start goes on without the guarantee.
    static std::unique_ptr<SingleInstance> claim(const std::string& name);

    virtual ~SingleInstance() = default;
    // Called on the listener's thread each time a later start of the same user asks; after
    // onShow({}) returns, the previous function is no longer called.
    virtual void onShow(std::function<void()> show) = 0;
};

// "nuo-vpn-<uid>": the socket name for the current user.
std::string instanceName();

}  // namespace nuo::shell
