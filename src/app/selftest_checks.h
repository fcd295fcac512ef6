#pragma once
// The self-test's comparisons of what the system holds with what the tunnel asked for; pure text
// work, so that they run the same on every system.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/policy.h"

namespace nuo::app {

// The time since `start`, in whole milliseconds.
inline std::chrono::milliseconds elapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

struct AskedRoute {
    std::string destination;  // "a.b.c.d/len"
    std::string via;          // next hop
    bool onAdapter = false;   // through the tunnel's adapter, else around it
    bool operator==(const AskedRoute&) const = default;
};

// The routes a connection to `server` through the physical gateway `gateway` makes.
std::vector<AskedRoute> tunnelRoutes(std::string_view server, std::string_view gateway);

// One line each for an asked route that the routing table (as Routes::describeRoutes writes it,
// "<dst>/<len> [via <gw>] dev <name> ..." or "... if <n> (<alias>) ...") does not hold: missing,
// or on the wrong side of the adapter.
std::vector<std::string> missingRoutes(std::string_view table, const std::vector<AskedRoute>& asked);
// One line each for a route of those that is still in the table.
std::vector<std::string> leftoverRoutes(std::string_view table, const std::vector<AskedRoute>& asked);

// What an adapter's settings lack of what the tunnel gives it: its address, its MTU (0: any) and
// its resolvers first in order (or a local stub that the system's resolver serves them through).
std::vector<std::string> adapterDifferences(const std::vector<std::string>& addresses, unsigned mtu,
                                            const std::vector<std::string>& dns, unsigned expectedMtu);

// One line each for a difference between our WFP sublayer's filters as the Windows kill switch
// lists them ("#<id> \"<name>\" <layer> weight <w> permit|block ...") and the rules of `asked`
// that Windows filters (outbound, and inbound IPv4; forwarded traffic and replies never reach the
// connect layers): a rule with no filter, a filter of no asked rule, and a filter whose layer,
// weight or action is not its rule's.
std::vector<std::string> wfpFilterDifferences(std::string_view listed, const vpn::NetworkPolicy& asked);

// "a; b; c" of at most `max` items, then "and N more".
std::string joinSome(const std::vector<std::string>& items, std::size_t max = 5);

}  // namespace nuo::app
