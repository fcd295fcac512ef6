#pragma once
// Another local user's program that takes a TCP port first: a child process, dropped to the user
// nobody (65534) when this process may change users, listening on 127.0.0.1 or on IPv6's any
// address (dual stack, so it takes IPv4 too). It counts the connections that reach it. Linux only.
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "common/error.h"

namespace nuo::vpn::testing {

class Squatter {
public:
    enum class On { loopback, anyIPv6 };
    static constexpr uid_t kUser = 65534;

    // Listening once this returns, or the reason it could not.
    static Result<std::unique_ptr<Squatter>> start(uint16_t port, On on = On::loopback);
    ~Squatter();
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    pid_t pid() const { return pid_; }
    // Ends it; the number of connections that reached it (-1 when it failed meanwhile).
    int finish();

private:
    Squatter(pid_t pid, int stop) : pid_(pid), stop_(stop) {}
    pid_t pid_;
    int stop_;  // closing it tells the child to end
    int count_ = -1;
};

}  // namespace nuo::vpn::testing
