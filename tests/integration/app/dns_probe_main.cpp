// Runs CheckDNSLeak inside a network namespace with its own resolv.conf and prints the result.
// Usage: nuo_app_dns_probe NETNS RESOLV_CONF ECHO_NAME TEST_HOST  (root; single-threaded start)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/netcheck.h"
#include "common/json_writer.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    // A private mount namespace so that /etc/resolv.conf can be replaced for this process only.
    if (::unshare(CLONE_NEWNS) != 0) return perror("unshare"), 3;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return perror("mount private"), 3;
    if (::mount(argv[2], "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return perror("bind resolv.conf"), 3;
    std::string ns = std::string("/run/netns/") + argv[1];
    int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return perror("setns"), 3;
    ::close(fd);
    auto r = nuo::app::checkDNSLeak(nuo::app::DnsCheck::real(argv[3], argv[4]));
    std::string out = nuo::json::marshal(nuo::app::toJson(r));
    std::printf("%s\n", out.c_str());
    return 0;
}
