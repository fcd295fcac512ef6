// The system resolver and the helpers both DNS clients use. The socket headers and the few
// system-specific parts come from the system's own dns_sockets.h, picked by the build.
#include "platform/dns_common.h"

#include <memory>

#include "dns_sockets.h"

namespace nuo::platform {
namespace {

// Answers host lookups through getaddrinfo and refuses TXT lookups, since getaddrinfo yields only
// addresses.
class SystemResolver final : public DnsResolver {
public:
    Result<std::vector<std::string>> lookupTXT(std::string_view) override {
        return fail("dns: TXT lookups need a server");
    }
    Result<std::vector<std::string>> lookupHost(std::string_view host) override {
        // Declared first and so destroyed last: the list in `hold` is freed before this goes.
        SocketsInUse sockets;
        if (Error err = sockets.error()) return fail(std::move(err));
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type getaddrinfo may list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string h(host);
        int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
        if (rc != 0) return fail("lookup " + h + ": " + lookupErrorText(rc));
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
        std::vector<std::string> out;
        for (auto* n = res; n; n = n->ai_next) {
            std::string text = addressText(n->ai_family, n->ai_addr);
            if (!text.empty()) out.push_back(std::move(text));
        }
        if (out.empty()) return fail("lookup " + h + ": no addresses");
        return out;
    }
};

}  // namespace

// A family other than AF_INET is read as IPv6. inet_ntop refuses a family it does not know, and
// the text is then empty, which lookupHost skips.
std::string addressText(int family, const sockaddr* addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a = family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    return inet_ntop(family, a, buf, sizeof buf) ? std::string(buf) : std::string();
}

void AddrInfoFree::operator()(addrinfo* list) const { freeaddrinfo(list); }

// The numeric flags make a host name fail instead of being looked up, so no query is sent. The
// result is null on failure; otherwise the port is already set in the addresses.
AddrInfoList numericAddress(const std::string& address, std::uint16_t port, int socktype) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return nullptr;
    return AddrInfoList(res);
}

// Turns a successful but empty answer into an error; an error that is already there passes through
// unchanged.
Result<std::vector<std::string>> requireRecords(Result<std::vector<std::string>> records) {
    if (records && records->empty()) return fail("dns: no records");
    return records;
}

std::unique_ptr<DnsResolver> newSystemDnsResolver() { return std::make_unique<SystemResolver>(); }

}  // namespace nuo::platform
