// Who gets into the tunnel service and what each user hears there: real clients of other users
// (forked, with their own uid and groups) on a real Unix socket, the manager on the fake
// platform. Other uids need root; without it the tests are skipped.
#include <poll.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/linux/unique_fd.h"
#include "daemon/listen_socket.h"
#include "daemon/service.h"
#include "service_process.h"
#include "support/env.h"

namespace nuo::daemon {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::kMember;
using testing::kOtherMember;
using testing::kOutsider;
using testing::kTestGroup;
using vpn::testing::Env;
using vpn::testing::eventually;
using vpn::testing::kLink;

const std::string kStatus = R"({"id":1,"method":"Status"})";
const std::string kDiagnostics = R"({"id":2,"method":"Diagnostics"})";

// A directory every test user may pass through, removed with everything in it.
struct OpenDir {
    OpenDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nuo-svc-users-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
    }
    ~OpenDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

// The next line the service sends (5 s at most); empty at the end of the connection.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Whether the service serves this connection: a status request is answered (a state event the
// service pushes meanwhile is no answer).
bool served(int fd) {
    const std::string request = kStatus + "\n";
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    for (std::string line = readLine(fd); !line.empty(); line = readLine(fd)) {
        if (line.starts_with(R"({"id":)")) return line.starts_with(R"({"id":1,"result":)");
    }
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

class TunnelServiceUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "clients of other users need root";
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the clients are forked children, which ThreadSanitizer cannot follow in a threaded program";
#endif
        env_.emplace();
        env_->opts.socksWaitTimeout = 10s;  // a loaded machine
        env_->opts.tunWaitTimeout = 10s;
        tunnel_.emplace(std::make_unique<vpn::Manager>(env_->fake, env_->opts));
        auto listening = ListenSocket::open(socket, kTestGroup);
        ASSERT_TRUE(listening) << listening.error().text();
        listening_.emplace(std::move(*listening));
        log_.emplace(dir_.path / "nuo-vpnd.log");
        ServiceOptions so;
        so.group = kTestGroup;
        so.log = &*log_;  // every member's diagnostics carry it
        service_.emplace(*tunnel_, so);
        serving_ = std::thread([this] { service_->run(listening_->fd()); });
    }
    void TearDown() override {
        if (!serving_.joinable()) return;
        service_->stop();
        serving_.join();
    }

    OpenDir dir_;
    const std::string socket = (dir_.path / "svc.sock").string();

private:
    std::optional<Env> env_;
    std::optional<vpn::ManagerTunnel> tunnel_;
    std::optional<ListenSocket> listening_;
    std::optional<EventLog> log_;
    std::optional<Service> service_;
    std::thread serving_;
};

TEST_F(TunnelServiceUsers, OnlyRootAndTheGroupReachTheSocketWhateverTheUmask) {
    struct stat st{};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kTestGroup);
    EXPECT_EQ(exchange(socket, kOutsider, {kStatus}), std::vector<std::string>{"connect: EACCES"});

    // The unit starts the service with UMask=0077; a stricter one must not shut the group out.
    for (mode_t processUmask : {mode_t{0022}, mode_t{0077}, mode_t{0177}}) {
        const std::string another = (dir_.path / ("umask-" + std::to_string(processUmask) + ".sock")).string();
        const mode_t before = ::umask(processUmask);
        auto listening = ListenSocket::open(another, kTestGroup);
        ::umask(before);
        ASSERT_TRUE(listening) << listening.error().text();
        ASSERT_EQ(::stat(another.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0770u) << "umask " << processUmask;
        EXPECT_EQ(st.st_gid, kTestGroup) << "umask " << processUmask;
    }
}

TEST_F(TunnelServiceUsers, NinthConnectionOfOneUserIsTurnedAwayAndOthersStillGetIn) {
    std::vector<UniqueFd> own;
    for (int i = 0; i < 8; ++i) {
        own.push_back(connectTo(socket));
        ASSERT_TRUE(served(own.back().get())) << "connection " << i + 1;
    }
    UniqueFd ninth = connectTo(socket);
    ASSERT_GE(ninth.get(), 0);
    EXPECT_EQ(readLine(ninth.get()),
              R"({"id":null,"error":"too many connections of this user to the tunnel service (at most 8): )"
              R"(close one of its programs"})");
    EXPECT_EQ(readLine(ninth.get()), "");  // and closed

    const std::string other = joined(exchange(socket, kMember, {kStatus}));
    EXPECT_NE(other.find(R"({"id":1,"result":{"state":"disconnected")"), std::string::npos) << other;

    // A place given up is free again once the service has seen the connection end.
    own.pop_back();
    EXPECT_TRUE(eventually([&] { return served(connectTo(socket).get()); }));
}

TEST_F(TunnelServiceUsers, ServerNameReachesOnlyTheUserWhoChoseIt) {
    const std::string name = "Alice's own server";
    const std::string connect = R"({"id":1,"method":"Connect","args":[")" + std::string(kLink) + R"(",")" + name + R"("]})";
    // A state event the service pushes meanwhile may come first.
    const auto answers = exchange(socket, kMember, {connect});
    EXPECT_NE(std::ranges::find(answers, std::string(R"({"id":1,"result":null})")), answers.end()) << joined(answers);

    const std::string own = joined(exchange(socket, kMember, {kStatus, kDiagnostics}));
    EXPECT_NE(own.find(R"({"id":1,"result":{"state":"connected","serverName":"Alice's own server")"), std::string::npos)
        << own;

    // Another member asks everything it may: the state, yes; whose server it is, no.
    const std::string other = joined(exchange(socket, kOtherMember, {kStatus, kDiagnostics}));
    EXPECT_NE(other.find(R"({"id":1,"result":{"state":"connected","serverName":"",)"), std::string::npos) << other;
    EXPECT_NE(other.find(R"({"id":2,"result":{"routes":)"), std::string::npos) << other;
    EXPECT_EQ(other.find(name), std::string::npos) << other;
}

}  // namespace
}  // namespace nuo::daemon
