#pragma once
// The tunnel service run as a child of the test, and raw clients of its socket that run with
// the credentials a test gives them.
#include <sys/types.h>

#include <string>
#include <vector>

namespace nuo::daemon::testing {

// Group that stands for nuo-vpn in the tests: a number no account on the machine needs.
inline constexpr gid_t kTestGroup = 28590;

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
inline const Credentials kMember{65534, 65534, {kTestGroup}};
inline const Credentials kOtherMember{65533, 65533, {kTestGroup}};
inline const Credentials kOutsider{65532, 65532, {}};

class ServiceProcess {
public:
    // Runs `command` (the service's path, or a wrapper and its arguments before it) with --socket
    // and --group; waits until the socket is there.
    ServiceProcess(std::vector<std::string> command, const std::string& socketPath, gid_t group = kTestGroup);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool running();
    // Sends the signal and waits for the end; the exit status, or -1 after a signal.
    int end(int signal);
    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

// Connects as `who`, sends `lines` (each with a line end), stops writing, and answers every
// line received until the service closes (5 s at most). On a failed connect: "connect: <errno>".
std::vector<std::string> exchange(const std::string& socketPath, const Credentials& who,
                                  const std::vector<std::string>& lines);

// The ordinary-user form of a program: setpriv with the credentials, then `argv`.
std::vector<std::string> asUser(const Credentials& who);

}  // namespace nuo::daemon::testing
