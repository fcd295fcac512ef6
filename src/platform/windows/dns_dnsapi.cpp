// The DNS client over dnsapi: DnsQuery_W with the server pinned through an IP4_ARRAY, wire only
// (no cache, no hosts file); the whole lookup is cut at its limit by waiting on a worker, and
// only a few cut-off workers may still be running.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windns.h>

#include <string>
#include <vector>

#include "platform/bounded_lookup.h"
#include "platform/dns.h"
#include "platform/dns_common.h"

namespace nuo::platform {
namespace {

// Two network checks' worth of cut-off lookups: each asks two servers.
constexpr std::size_t kMaxOutstandingLookups = 4;

// Going through unsigned char keeps a byte of 0x80 or more from being sign-extended: 0xE9 becomes
// 0x00E9, not 0xFFE9.
std::wstring widen(std::string_view s) {
    std::wstring w;
    for (char c : s) w += static_cast<wchar_t>(static_cast<unsigned char>(c));  // DNS names are ASCII
    return w;
}

// Null gives an empty string, and each unit outside ASCII becomes '?'.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s += (*w < 0x80) ? static_cast<char>(*w) : '?';
    return s;
}

// Frees the answer on every way out of query(), the failing one included.
struct RecordList {
    PDNS_RECORD p = nullptr;
    ~RecordList() {
        if (p) DnsRecordListFree(p, DnsFreeRecordList);
    }
};

Result<std::vector<std::string>> query(const std::string& server, const std::string& name, WORD type) {
    IN_ADDR addr{};
    // IP4_ARRAY has room for IPv4 addresses only, so an IPv6 server is refused here.
    if (inet_pton(AF_INET, server.c_str(), &addr) != 1) return fail("dns: server must be an IPv4 address");
    IP4_ARRAY servers{};
    servers.AddrCount = 1;
    servers.AddrArray[0] = addr.S_un.S_addr;
    RecordList list;
    // Accepting a truncated response also means that it is not asked for again over TCP.
    DWORD opts = DNS_QUERY_BYPASS_CACHE | DNS_QUERY_NO_HOSTS_FILE | DNS_QUERY_WIRE_ONLY | DNS_QUERY_NO_NETBT |
                 DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE;
    std::wstring wname = widen(name);
    DNS_STATUS st = DnsQuery_W(wname.c_str(), type, opts, &servers, &list.p, nullptr);
    if (st != 0) return fail("dns: query failed with status " + std::to_string(st));
    std::vector<std::string> out;
    for (PDNS_RECORD r = list.p; r; r = r->pNext) {
        // The list can hold records of other types too, such as the CNAME that led to an address.
        // The union in `Data` may only be read as the type that wType names.
        if (r->wType != type) continue;
        if (type == DNS_TYPE_TEXT) {
            std::string rec;
            // The strings of one TXT record are joined without a separator: "ab" and "cd" give
            // "abcd".
            for (DWORD i = 0; i < r->Data.TXT.dwStringCount; ++i) rec += narrow(r->Data.TXT.pStringArray[i]);
            out.push_back(rec);
        } else if (type == DNS_TYPE_A) {
            char buf[INET_ADDRSTRLEN] = {};
            IN_ADDR a{};
            a.S_un.S_addr = r->Data.A.IpAddress;
            if (inet_ntop(AF_INET, &a, buf, sizeof buf)) out.emplace_back(buf);
        } else if (type == DNS_TYPE_AAAA) {
            char buf[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET6, &r->Data.AAAA.Ip6Address, buf, sizeof buf)) out.emplace_back(buf);
        }
    }
    // Can be empty although the query succeeded; the callers turn that into a failure.
    return out;
}

class UdpResolver final : public DnsResolver {
public:
    UdpResolver(std::string server, std::uint16_t port, DnsLimits limits)
        : server_(std::move(server)), port_(port), limits_(limits) {}

    Result<std::vector<std::string>> lookupTXT(std::string_view name) override {
        // The lambda owns copies of the server and the name, because a cut-off worker can go on
        // after this call has returned and the resolver is gone.
        return bounded([s = server_, n = std::string(name)] { return query(s, n, DNS_TYPE_TEXT); });
    }
    Result<std::vector<std::string>> lookupHost(std::string_view host) override {
        return bounded([s = server_, h = std::string(host)]() -> Result<std::vector<std::string>> {
            // The two queries run one after the other on the same worker and share one time limit.
            auto a = query(s, h, DNS_TYPE_A);
            auto aaaa = query(s, h, DNS_TYPE_AAAA);
            std::vector<std::string> all;
            // One address family is enough for success, so a failed query is ignored when the
            // other found something.
            if (a) all = *a;
            if (aaaa) all.insert(all.end(), aaaa->begin(), aaaa->end());
            // With no address at all, the error of the A query is passed on. If that query
            // succeeded but was empty, the result is "dns: no records", whatever the AAAA query
            // said.
            if (all.empty()) return fail(a ? Error("dns: no records") : a.error());
            return all;
        });
    }

private:
    template <class F>
    Result<std::vector<std::string>> bounded(F f) {
        // IP4_ARRAY carries addresses without a port, so another port is refused instead of
        // silently asking port 53.
        if (port_ != 53) return fail("dns: only port 53 can be asked");
        // dnsapi cannot be cut short: the workers of the whole process are capped.
        static LookupWorkers workers(kMaxOutstandingLookups);
        auto r = workers.run(std::move(f), limits_.total);
        // A timeout or a failed query keeps its own error; only a successful result is checked for
        // records.
        if (!r) return r;
        return requireRecords(std::move(r));
    }

    std::string server_;
    std::uint16_t port_;
    DnsLimits limits_;
};

}  // namespace

// The address and the port are merely stored; an unsuitable one fails at the lookup.
std::unique_ptr<DnsResolver> newUdpDnsResolver(std::string server, std::uint16_t port, DnsLimits limits) {
    return std::make_unique<UdpResolver>(std::move(server), port, limits);
}

}  // namespace nuo::platform
