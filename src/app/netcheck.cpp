/*
 * Finds the public address and tests name resolution, in both cases by asking sources in turn and
 * stopping at the first usable answer. A source that fails is passed over without an error, so
 * callers see just the final result: an empty address, or OK set to false. The HTTP client and the
 * resolver factories can be handed in from outside.
 */
#include "app/netcheck.h"

#include "vpn/netaddr.h"

namespace nuo::app {

std::string_view trimSpace(std::string_view s) {
    // The fixed list keeps the result independent of the locale, and negative char values do no
    // harm, unlike with std::isspace.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

Json toJson(const DNSLeakResult& r) {
    Json j = Json::object();
    j["ok"] = r.OK;
    j["resolverIP"] = r.ResolverIP;
    j["message"] = r.Message;
    return j;
}

std::string checkIP(platform::HttpClient& http, std::span<const std::string> services) {
    for (const auto& url : services) {
        platform::HttpRequest req;
        req.url = url;
        auto resp = http.send(req);
        if (!resp || resp->bodyError) continue;  // no response, or the body could not be read
        std::string_view ip = trimSpace(resp->body);
        // The view points into resp->body, so it is copied before the response goes away.
        if (vpn::isIPAddress(ip)) return std::string(ip);  // the status is not looked at
    }
    return "";
}

std::string checkIP(std::span<const std::string> services) {
    auto http = platform::newHttpClient(platform::systemDefaultHttpOptions(std::chrono::seconds(5)));
    return checkIP(*http, services);
}

DnsCheck DnsCheck::real(std::string echoName, std::string testHost) {
    return DnsCheck{[](const std::string& server) { return platform::newUdpDnsResolver(server, 53, {}); },
                    [] { return platform::newSystemDnsResolver(); }, std::move(echoName), std::move(testHost)};
}

DNSLeakResult checkDNSLeak(const DnsCheck& check) {
    // An answer without TXT records counts as a failure and leads on to 1.1.1.1.
    if (auto txt = check.udpResolver("8.8.8.8")->lookupTXT(check.echoName); txt && !txt->empty()) {
        return {true, std::string(trimSpace(txt->front())), "DNS protected"};
    }
    if (auto addrs = check.udpResolver("1.1.1.1")->lookupHost(check.testHost); addrs) {
        return {true, "1.1.1.1", "DNS protected"};
    }
    if (auto addrs = check.systemResolver()->lookupHost(check.testHost); addrs) {
        return {true, "", "DNS working"};
    }
    return {false, "", "DNS check failed"};
}

}  // namespace nuo::app
