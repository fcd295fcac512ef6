/*
 * Turns kernel route and link events into plain "something changed" calls. The setup function
 * builds a netlink socket, subscribes it and makes it non-blocking, then hands it with an eventfd
 * to an object whose thread polls both. An event on the socket leads to a drain and one callback;
 * a write to the eventfd ends the thread. The callback runs on that thread, so it must do its own
 * locking for state shared with others.
 */
#include "vpn/linux/route_watch.h"

#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace nuo::vpn::linuxsys {
namespace {

Error watchError(std::string_view what) { return Error("route watch: " + std::string(what)); }

class NetlinkRouteWatch final : public RouteWatch {
public:
    // The thread starts inside the initializer list, so thread_ must stay the last member: run()
    // uses the other three at once.
    NetlinkRouteWatch(nl_sock* sock, int stopFd, std::function<void()> changed)
        : sock_(sock), stopFd_(stopFd), changed_(std::move(changed)), thread_([this] { run(); }) {}

    // Must not run on the watch's own thread, that is from within the callback, since a thread
    // cannot join itself.
    ~NetlinkRouteWatch() override {
        const uint64_t one = 1;
        while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        // Only after the join, as run() polls both descriptors until it returns.
        nl_socket_free(sock_);
        close(stopFd_);
    }

private:
    void run() {
        pollfd fds[2] = {{nl_socket_get_fd(sock_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the socket, so a pending event starts no further callback once a
            // stop is seen. The eventfd is never read and thus stays readable.
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            // Drains what is queued. An overrun (ENOBUFS) lost events: that too is a change.
            int err = 0;
            do err = nl_recvmsgs_default(sock_);
            while (err >= 0);
            // Once per drain: five queued messages give one call, not five.
            changed_();
        }
    }

    nl_sock* sock_;
    int stopFd_;
    std::function<void()> changed_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::function<void()> changed) {
    nl_sock* sock = nl_socket_alloc();
    if (sock == nullptr) return fail(watchError("out of memory"));
    // Notifications answer no request of ours, so their sequence numbers would fail libnl's check.
    nl_socket_disable_seq_check(sock);
    // Every message is only a hint to look again; the callback reads the table itself.
    nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, [](nl_msg*, void*) { return static_cast<int>(NL_OK); },
                        nullptr);
    // libnl opens its socket close-on-exec.
    if (int err = nl_connect(sock, NETLINK_ROUTE); err < 0) {
        nl_socket_free(sock);
        return fail(watchError(std::string("connect: ") + nl_geterror(err)));
    }
    if (int err = nl_socket_add_memberships(sock, RTNLGRP_IPV4_ROUTE, RTNLGRP_LINK, 0); err < 0) {
        nl_socket_free(sock);
        return fail(watchError(std::string("subscribe: ") + nl_geterror(err)));
    }
    // The drain in run() ends when a read finds nothing left; on a blocking socket it would wait
    // there, out of the eventfd's reach.
    if (int err = nl_socket_set_nonblocking(sock); err < 0) {
        nl_socket_free(sock);
        return fail(watchError(std::string("non-blocking: ") + nl_geterror(err)));
    }
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        // Taken before the socket is freed, which may overwrite errno.
        const std::string why = std::strerror(errno);
        nl_socket_free(sock);
        return fail(watchError("eventfd: " + why));
    }
    return std::unique_ptr<RouteWatch>(std::make_unique<NetlinkRouteWatch>(sock, stopFd, std::move(changed)));
}

}  // namespace nuo::vpn::linuxsys
