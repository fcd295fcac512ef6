// The leak test's socket questions with Winsock, and the adapters' DNS servers from IP Helper.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>
#include <vector>

#include "app/leak_test.h"
#include "app/net_probe.h"
#include "platform/dns_common.h"
#include "platform/windows/dns_sockets.h"

namespace nuo::app {

namespace {

// Closes the socket on every return path. Copying is deleted because two owners would close the
// same handle twice.
struct Socket {
    SOCKET s;
    explicit Socket(SOCKET v) : s(v) {}
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

}  // namespace

// Connecting a UDP socket sends no packet; it makes the system choose a route and bind the
// matching local address, which getsockname then reads. Empty text stands for any failure, a
// missing route included.
std::string routeSourceAddress(const std::string& address, std::uint16_t port) {
    platform::SocketsInUse ws;
    if (ws.error()) return "";
    platform::AddrInfoList to = platform::numericAddress(address, port, SOCK_DGRAM);
    if (!to) return "";
    Socket s(socket(to->ai_family, SOCK_DGRAM, IPPROTO_UDP));
    if (s.s == INVALID_SOCKET || connect(s.s, to->ai_addr, static_cast<int>(to->ai_addrlen)) != 0) return "";
    sockaddr_storage own{};
    int len = sizeof own;
    if (getsockname(s.s, reinterpret_cast<sockaddr*>(&own), &len) != 0) return "";
    return platform::addressText(own.ss_family, reinterpret_cast<const sockaddr*>(&own));
}

bool tcpConnects(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    // Declared before the socket and so destroyed after it: the socket is closed while Winsock is
    // still held.
    platform::SocketsInUse ws;
    if (ws.error()) return false;
    platform::AddrInfoList to = platform::numericAddress(host, port, SOCK_STREAM);
    if (!to) return false;
    Socket s(socket(to->ai_family, SOCK_STREAM, IPPROTO_TCP));
    if (s.s == INVALID_SOCKET) return false;
    // A blocking connect would wait for the system's own limit instead of timeout.
    u_long nonBlocking = 1;
    if (ioctlsocket(s.s, FIONBIO, &nonBlocking) != 0) return false;
    if (connect(s.s, to->ai_addr, static_cast<int>(to->ai_addrlen)) == 0) return true;
    // WSAEWOULDBLOCK means the attempt is under way; any other error is final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    WSAPOLLFD p{};
    p.fd = s.s;
    p.events = POLLWRNORM;
    // The poll gives 0 on timeout and a negative value on failure, so anything but 1 counts as not
    // connected.
    if (WSAPoll(&p, 1, static_cast<INT>(timeout.count())) != 1) return false;
    // The poll also ends when the connection is refused, so SO_ERROR has to tell success from
    // failure.
    int err = 0;
    int len = sizeof err;
    return getsockopt(s.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
}

// The routing table is not read on Windows: the report goes by the IPv6 probe alone.
bool hasGlobalIPv6Route() { return false; }

std::vector<std::string> systemResolverAddresses() {
    platform::SocketsInUse ws;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the needed size in size, and the next round allocates that much.
    // The list can grow between two calls, hence more than one retry.
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return {};
    std::vector<AdapterDns> adapters;
    // The list and its addresses lie inside buf, so the texts are copied out before it goes.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        AdapterDns one;
        // Adapters that are down are passed on as well, marked as such; resolversOfAdapters gets
        // the full picture.
        one.up = a->OperStatus == IfOperStatusUp;
        for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
            const sockaddr* sa = d->Address.lpSockaddr;
            if (!sa) continue;
            std::string text = platform::addressText(sa->sa_family, sa);
            if (sa->sa_family == AF_INET6) {
                // A link-local address means little without its interface: "fe80::1" with scope 12
                // becomes "fe80::1%12".
                auto scope = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_scope_id;
                if (scope != 0) {
                    const std::string zone = std::to_string(scope);
                    text.push_back('%');
                    text.append(zone);
                }
            }
            if (!text.empty()) one.servers.push_back(std::move(text));
        }
        adapters.push_back(std::move(one));
    }
    return resolversOfAdapters(adapters);
}

}  // namespace nuo::app
