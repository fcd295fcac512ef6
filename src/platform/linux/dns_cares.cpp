// The DNS client over c-ares: one channel per lookup, pinned to one server, driven by poll().
#include <ares.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dns.h"
#include "platform/dns_common.h"

namespace nuo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Destroying the channel also closes the sockets it opened.
struct ChannelDeleter {
    void operator()(ares_channel c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

Error caresError(int status) { return Error(std::string("dns: ") + ares_strerror(status)); }

// What a c-ares callback leaves behind for the code that waits. It lives on the stack of the
// lookup, so the callback must have run before the lookup returns; drive() sees to that by waiting
// for `done` or cancelling.
struct Lookup {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> records;
};

// Runs the channel until every query has answered or `deadline` has passed (then cancelled).
bool drive(ares_channel ch, const Lookup& l, Clock::time_point deadline) {
    while (!l.done) {
        auto now = Clock::now();
        if (now >= deadline) {
            // Cancelling runs the callback of a pending query with a cancelled status. Without it,
            // the channel would call back later, when it is destroyed, into a Lookup that is
            // already gone.
            ares_cancel(ch);
            return false;
        }
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        // The sockets may change with each step, for example after a retry, so the poll set is
        // built anew in every round. `bits` tells which slots of `socks` are in use and for which
        // direction.
        int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short ev = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
            if (ev) fds.push_back({socks[i], ev, 0});
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Seconds and microseconds apart: 2500 ms left become 2 s and 500000 us.
        timeval maxtv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
        timeval tv{};
        // Gives the shorter of the time left and c-ares' own next retry time, so poll() oversleeps
        // neither.
        timeval* t = ares_timeout(ch, &maxtv, &tv);
        // The added millisecond makes up for the rounding down. With 400 us to wait, poll() would
        // otherwise get 0 and the loop would spin until the time is reached.
        int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) + 1;
        int n = poll(fds.data(), fds.size(), ms);
        if (n < 0 && errno != EINTR) {
            ares_cancel(ch);
            return false;
        }
        if (n <= 0) {
            // With no socket to serve, this call still lets c-ares resend or give up on queries
            // whose time has run out. An interrupted poll() takes the same way.
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
            continue;
        }
        for (const auto& p : fds) {
            // Errors and hang-ups count as readable, so that c-ares reads the socket and finds the
            // failure itself.
            ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
            ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
            if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
        }
    }
    return true;
}

class UdpResolver final : public DnsResolver {
public:
    UdpResolver(std::string server, std::uint16_t port, DnsLimits limits)
        : server_(std::move(server)), port_(port), limits_(limits) {}

    Result<std::vector<std::string>> lookupTXT(std::string_view name) override {
        auto ch = open();
        if (!ch) return fail(ch.error());
        Lookup l;
        std::string n(name);
        // The callback may already run inside this call, for instance when the name is malformed;
        // drive() then finds `done` set and does not wait.
        ares_query(
            ch->get(), n.c_str(), ns_c_in, ns_t_txt,
            [](void* arg, int status, int, unsigned char* abuf, int alen) {
                auto* lk = static_cast<Lookup*>(arg);
                lk->done = true;
                lk->status = status;
                if (status != ARES_SUCCESS) return;
                ares_txt_ext* txt = nullptr;
                // The parser's status replaces the query's, so a reply that arrives but cannot be
                // parsed fails the lookup.
                lk->status = ares_parse_txt_reply_ext(abuf, alen, &txt);
                std::string* cur = nullptr;
                for (ares_txt_ext* t = txt; t; t = t->next) {
                    // One TXT record can consist of several strings, and record_start marks its
                    // first. The strings "ab" and "cd" of one record become the single entry
                    // "abcd", while a second record starts an entry of its own.
                    if (t->record_start || !cur) {
                        lk->records.emplace_back();
                        cur = &lk->records.back();
                    }
                    cur->append(reinterpret_cast<const char*>(t->txt), t->length);
                }
                if (txt) ares_free_data(txt);
            },
            &l);
        return finish(ch->get(), l);
    }

    Result<std::vector<std::string>> lookupHost(std::string_view host) override {
        auto ch = open();
        if (!ch) return fail(ch.error());
        Lookup l;
        std::string h(host);
        ares_addrinfo_hints hints{};
        // Asks for IPv4 and IPv6 addresses together; one callback delivers both.
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = ARES_AI_NOSORT;  // sorting would open sockets towards the answers
        ares_getaddrinfo(
            ch->get(), h.c_str(), nullptr, &hints,
            [](void* arg, int status, int, ares_addrinfo* res) {
                auto* lk = static_cast<Lookup*>(arg);
                lk->done = true;
                lk->status = status;
                // `res` can be null when the lookup failed. An address without a text form is left
                // out.
                for (auto* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
                    if (auto text = addressText(n->ai_family, n->ai_addr); !text.empty())
                        lk->records.push_back(std::move(text));
                }
                if (res) ares_freeaddrinfo(res);
            },
            &l);
        return finish(ch->get(), l);
    }

private:
    Result<Channel> open() {
        static std::once_flag once;
        // The global set-up is shared by all channels, so the first lookup does it, once even when
        // several threads start together.
        std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
        ares_options opts{};
        // c-ares takes only the fields named in this mask from `opts`. The domains bit with a
        // count of zero therefore means no search domains, instead of those from the system's
        // configuration.
        int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
        opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_IGNTC;  // UDP only, the name as given
        // The socket set-up limit is the wait for each try; the whole lookup is cut at `total`.
        opts.timeout = static_cast<int>(limits_.connect.count());
        opts.tries = 2;
        opts.lookups = const_cast<char*>("b");  // the server only, never the hosts file
        opts.ndomains = 0;
        opts.domains = nullptr;
        ares_channel raw = nullptr;
        int st = ares_init_options(&raw, &opts, mask);
        if (st != ARES_SUCCESS) return fail(caresError(st));
        // From here on the channel has an owner, so the failure return below frees it.
        Channel ch(raw);
        // Its sockets are close-on-exec, so no started program inherits one.
        ares_set_socket_callback(
            raw, [](ares_socket_t fd, int, void*) { return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? 0 : -1; }, nullptr);
        std::string server = server_.find(':') != std::string::npos ? "[" + server_ + "]" : server_;
        server += ":" + std::to_string(port_);
        // Replaces the servers that the initialisation took from the system, so only the given one
        // is asked.
        st = ares_set_servers_ports_csv(raw, server.c_str());
        if (st != ARES_SUCCESS) return fail(caresError(st));
        return ch;
    }

    Result<std::vector<std::string>> finish(ares_channel ch, Lookup& l) {
        // The total limit starts to count here, after the channel is set up and the query handed
        // over.
        if (!drive(ch, l, Clock::now() + limits_.total)) return fail("dns: lookup timed out");
        if (l.status != ARES_SUCCESS) return fail(caresError(l.status));
        return requireRecords(std::move(l.records));
    }

    std::string server_;
    std::uint16_t port_;
    DnsLimits limits_;
};

}  // namespace

// Nothing is checked or opened here; an unusable server address shows up as an error of the
// lookups.
std::unique_ptr<DnsResolver> newUdpDnsResolver(std::string server, std::uint16_t port, DnsLimits limits) {
    return std::make_unique<UdpResolver>(std::move(server), port, limits);
}

}  // namespace nuo::platform
