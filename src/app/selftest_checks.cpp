/*
 * Turns routing tables, adapter settings and filter listings into plain-text differences from what
 * the tunnel asked for; an empty list means none was found. Listings are first cut into small
 * records of strings, and lines without the expected shape are dropped there. The records are then
 * held against the asked routes or policy rules. No state is kept between calls, so the result is
 * only as fresh as the listing passed in.
 */
#include "app/selftest_checks.h"

#include <algorithm>
#include <sstream>

#include "vpn/types.h"

namespace nuo::app {
namespace {

struct TableRoute {
    std::string destination, via, device;
};

std::vector<TableRoute> parseTable(std::string_view table) {
    std::vector<TableRoute> out;
    std::istringstream in{std::string(table)};
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        // Blank lines and lines that start with a word such as "default" hold no prefix and are
        // left out.
        if (w.empty() || w[0].find('/') == std::string::npos) continue;
        TableRoute r{w[0], "", ""};
        for (std::size_t i = 1; i + 1 < w.size(); ++i) {
            if (w[i] == "via") r.via = w[i + 1];
            if (w[i] == "dev") r.device = w[i + 1];
            // Windows: "if 12 (NUO-VPN-TUN)".
            if (w[i] == "if" && i + 2 < w.size() && w[i + 2].starts_with('(') && w[i + 2].ends_with(')'))
                r.device = w[i + 2].substr(1, w[i + 2].size() - 2);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Destinations and next hops compare as text, so both sides must spell them alike. The device is
// only tested for being the tunnel's adapter: a route around it matches on any other device.
bool matches(const TableRoute& t, const AskedRoute& a) {
    return t.destination == a.destination && t.via == a.via && (t.device == vpn::kTunName) == a.onAdapter;
}

std::string text(const AskedRoute& a) {
    return a.destination + " via " + a.via + (a.onAdapter ? " on the adapter" : " around the adapter");
}

}  // namespace

// The two /1 halves cover all of IPv4 and, being more specific than a /0 default route, win over
// it without replacing it. The longer prefixes win over the halves in turn, which keeps the
// private ranges and the tunnel's own connection to the server on the physical gateway.
std::vector<AskedRoute> tunnelRoutes(std::string_view server, std::string_view gateway) {
    const std::string gw(gateway), tun(vpn::kTunGateway);
    return {
        {std::string(server) + "/32", gw, false},
        {"10.0.0.0/8", gw, false},
        {"172.16.0.0/12", gw, false},
        {"192.168.0.0/16", gw, false},
        {"0.0.0.0/1", tun, true},
        {"128.0.0.0/1", tun, true},
    };
}

std::vector<std::string> missingRoutes(std::string_view table, const std::vector<AskedRoute>& asked) {
    const auto have = parseTable(table);
    std::vector<std::string> out;
    for (const auto& a : asked) {
        if (std::ranges::any_of(have, [&](const TableRoute& t) { return matches(t, a); })) continue;
        // Serves the message only: the first entry with the same destination shows where the route
        // points instead.
        auto same =
            std::ranges::find_if(have, [&](const TableRoute& t) { return t.destination == a.destination; });
        if (same == have.end())
            out.push_back(text(a) + ": missing");
        else
            out.push_back(text(a) + ": found via " + (same->via.empty() ? "(none)" : same->via) + " dev " +
                          same->device);
    }
    return out;
}

std::vector<std::string> leftoverRoutes(std::string_view table, const std::vector<AskedRoute>& asked) {
    const auto have = parseTable(table);
    std::vector<std::string> out;
    for (const auto& a : asked) {
        if (std::ranges::any_of(have, [&](const TableRoute& t) { return matches(t, a); }))
            out.push_back(text(a) + ": still there");
    }
    // Also catches routes on the adapter that were never in the asked list.
    for (const auto& t : have) {
        if (t.device == vpn::kTunName) out.push_back(t.destination + " on the adapter: still there");
    }
    return out;
}

std::vector<std::string> adapterDifferences(const std::vector<std::string>& addresses, unsigned mtu,
                                            const std::vector<std::string>& dns, unsigned expectedMtu) {
    std::vector<std::string> out;
    const std::string address = std::string(vpn::kTunAddress) + "/" + std::string(vpn::kTunPrefix);
    if (std::ranges::find(addresses, address) == addresses.end())
        out.push_back("address " + address + " missing (has " +
                      (addresses.empty() ? "none" : joinSome(addresses)) + ")");
    if (expectedMtu != 0 && mtu != expectedMtu)
        out.push_back("MTU " + std::to_string(mtu) + ", asked " + std::to_string(expectedMtu));
    const bool stub = std::ranges::find(dns, "127.0.0.53") != dns.end();
    // The size test must come first: std::equal reads as many entries of dns as kDNSServers has.
    // Further resolvers after ours are allowed.
    const bool ours = dns.size() >= vpn::kDNSServers.size() &&
                      std::equal(vpn::kDNSServers.begin(), vpn::kDNSServers.end(), dns.begin());
    if (!ours && !stub)
        out.push_back("resolvers " + (dns.empty() ? std::string("none") : joinSome(dns)) +
                      ", asked 1.1.1.1, 8.8.8.8");
    return out;
}

namespace {

struct WfpFilter {
    std::string id, name, layer, weight, action;
};

std::vector<WfpFilter> parseFilters(std::string_view listed) {
    std::vector<WfpFilter> out;
    std::istringstream in{std::string(listed)};
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with('#')) continue;
        const std::size_t open = line.find('"'), close = line.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) continue;
        // The line starts with '#', so open is at least 1 and open - 1 cannot wrap. From `#7
        // "block all" ...` open is 3, the id "#7" and the name "block all".
        WfpFilter f{line.substr(0, open - 1), line.substr(open + 1, close - open - 1), "", "", ""};
        std::istringstream rest(line.substr(close + 1));
        std::string weightWord;
        rest >> f.layer >> weightWord >> f.weight >> f.action;
        out.push_back(std::move(f));
    }
    return out;
}

// The layer Windows puts the rule in; empty for a rule it does not filter.
std::string wfpLayer(const vpn::PolicyRule& r) {
    if (std::holds_alternative<vpn::ReplyTraffic>(r.match)) return "";
    if (r.direction == vpn::Direction::out)
        return r.family == vpn::IpFamily::v4 ? "ALE_AUTH_CONNECT_V4" : "ALE_AUTH_CONNECT_V6";
    if (r.direction == vpn::Direction::in && r.family == vpn::IpFamily::v4) return "ALE_AUTH_RECV_ACCEPT_V4";
    return "";
}

}  // namespace

// Works in both directions with the rule name as the key: first each listed filter against its
// rule, then the rules for one that has no filter. An empty policy therefore reports every parsed
// filter as not asked for.
std::vector<std::string> wfpFilterDifferences(std::string_view listed, const vpn::NetworkPolicy& asked) {
    const auto filters = parseFilters(listed);
    std::vector<std::string> out;
    for (const auto& f : filters) {
        auto rule =
            std::ranges::find_if(asked.rules, [&](const vpn::PolicyRule& r) { return r.name == f.name; });
        const std::string where = "filter " + f.id + " \"" + f.name + "\"";
        if (rule == asked.rules.end()) {
            out.push_back(where + ": not asked for");
            continue;
        }
        const std::string layer = wfpLayer(*rule), weight = std::to_string(rule->weight),
                          action = rule->verdict == vpn::Verdict::permit ? "permit" : "block";
        if (f.layer != layer)
            out.push_back(where + ": layer " + f.layer + ", asked " + (layer.empty() ? "none" : layer));
        if (f.weight != weight) out.push_back(where + ": weight " + f.weight + ", asked " + weight);
        if (f.action != action) out.push_back(where + ": " + f.action + ", asked " + action);
    }
    for (const auto& r : asked.rules) {
        if (wfpLayer(r).empty()) continue;
        if (std::ranges::none_of(filters, [&](const WfpFilter& f) { return f.name == r.name; }))
            out.push_back("rule \"" + r.name + "\": no filter");
    }
    return out;
}

// Seven items with max 5 give the first five and "; and 2 more"; no items give an empty string.
std::string joinSome(const std::vector<std::string>& items, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < max; ++i) out += (i ? "; " : "") + items[i];
    if (items.size() > max) out += "; and " + std::to_string(items.size() - max) + " more";
    return out;
}

}  // namespace nuo::app
