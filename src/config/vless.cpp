/*
 * Turns a share link into a VlessConfig, and a VlessConfig into JSON with named members.
 * ParseVlessLink cuts the link from the outside in: the "#" remark first, then the scheme, the "?"
 * query and the "@", and last the host and port. parseQuery gathers the recognised keys in a
 * QueryValues, from which the parser reads them with a default where one applies. A bad scheme,
 * address or port ends parsing with an error, while a malformed query pair is merely skipped.
 */
#include "config/vless.h"

#include <array>
#include <optional>
#include <utility>

#include "config/url_query.h"

namespace nuo::config {

namespace {

constexpr std::string_view kScheme = "vless://";

// An optional sign and one or more digits, nothing else; nullopt also when outside 1..65535.
std::optional<std::int64_t> parsePort(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Covers both an empty text and a lone sign.
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Past 65535 the exact value no longer matters; capping keeps long texts from overflowing.
        if (value <= 65535) value = value * 10 + (c - '0');
    }
    // "+443" gives 443, while "-443" and "0" give nullopt.
    if (negative || value < 1 || value > 65535) return std::nullopt;
    return value;
}

// Empty pieces are kept, including one after a trailing separator: "a,,b" gives "a", "" and "b",
// and an empty text gives one empty piece.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    for (;;) {
        const auto pos = text.find(sep);
        out.emplace_back(text.substr(0, pos));
        if (pos == std::string_view::npos) return out;
        text.remove_prefix(pos + 1);
    }
}

// The query keys that are read, with their first value.
struct QueryValues {
    static constexpr std::array<std::string_view, 13> kKeys = {
        "encryption", "flow", "security", "sni", "fp", "pbk", "sid",
        "spx", "type", "host", "path", "headerType", "dns"};
    std::array<std::optional<std::string>, kKeys.size()> values;

    void offer(std::string_view key, std::string value) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i] == key) {
                // A repeated key keeps its first value, even an empty one: after "type=&type=ws"
                // the stored type is "", and get returns its fallback "tcp".
                if (!values[i]) values[i] = std::move(value);
                return;
            }
        }
    }
    // A present but empty value gives the fallback too, so "fp=" has the same effect as no "fp" at
    // all.
    std::string get(std::string_view key, std::string_view fallback = {}) const {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i] == key) {
                if (values[i] && !values[i]->empty()) return *values[i];
                break;
            }
        }
        return std::string(fallback);
    }
};

QueryValues parseQuery(std::string_view query) {
    QueryValues out;
    for (const auto& piece : split(query, '&')) {
        // A raw ";" drops the whole pair, so a "dns" list separated by semicolons has to arrive
        // escaped as "%3B" to reach the split in ParseVlessLink.
        if (piece.empty() || piece.find(';') != std::string::npos) continue;
        const auto eq = piece.find('=');
        const std::string_view whole(piece);
        auto key = queryUnescape(whole.substr(0, eq));
        // Without a "=", the whole piece is the key and the value is empty.
        auto value = queryUnescape(eq == std::string::npos ? std::string_view{} : whole.substr(eq + 1));
        if (!key || !value) continue;
        out.offer(*key, std::move(*value));
    }
    return out;
}

}  // namespace

Result<VlessConfig> ParseVlessLink(std::string_view link) {
    if (link.size() < kScheme.size() || link.substr(0, kScheme.size()) != kScheme) {
        return fail("not a vless link");
    }
    VlessConfig cfg;

    // The remark is cut off first because it may itself contain "?" or "@", which the searches
    // below would take for delimiters. One that cannot be decoded becomes empty instead of failing
    // the link.
    if (const auto hash = link.find('#'); hash != std::string_view::npos) {
        cfg.Remarks = queryUnescape(link.substr(hash + 1)).value_or("");
        link = link.substr(0, hash);
    }
    link.remove_prefix(kScheme.size());

    const auto question = link.find('?');
    const std::string_view authority = link.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : link.substr(question + 1);

    const auto at = authority.find('@');
    if (at == std::string_view::npos) return fail("missing @ in vless link");
    cfg.UUID = authority.substr(0, at);
    const std::string_view hostPart = authority.substr(at + 1);

    std::string_view portText;
    // In "[::1]:443" close is 4, so the address is "::1" and the port text "443". When no ":"
    // follows the bracket, portText stays empty and parsePort rejects it.
    if (hostPart.starts_with('[')) {
        const auto close = hostPart.find(']');
        if (close == std::string_view::npos) return fail("invalid IPv6 address");
        cfg.Address = hostPart.substr(1, close - 1);
        if (close + 1 < hostPart.size() && hostPart[close + 1] == ':') portText = hostPart.substr(close + 2);
    } else {
        const auto colon = hostPart.rfind(':');
        if (colon == std::string_view::npos) return fail("missing port in vless link");
        cfg.Address = hostPart.substr(0, colon);
        portText = hostPart.substr(colon + 1);
    }
    const auto port = parsePort(portText);
    if (!port) return fail("invalid port: " + std::string(portText));
    cfg.Port = *port;

    const QueryValues q = parseQuery(query);
    cfg.Encryption = q.get("encryption", "none");
    cfg.Flow = q.get("flow");
    cfg.Security = q.get("security", "reality");
    cfg.SNI = q.get("sni");
    cfg.Fingerprint = q.get("fp", "chrome");
    cfg.PublicKey = q.get("pbk");
    cfg.ShortID = q.get("sid");
    cfg.SpiderX = q.get("spx");
    cfg.Transport = q.get("type", "tcp");
    cfg.Host = q.get("host");
    cfg.Path = q.get("path");
    cfg.HeaderType = q.get("headerType");

    if (const std::string dns = q.get("dns"); !dns.empty()) {
        // The comma takes precedence: "a,b;c" gives "a" and "b;c".
        if (dns.find(',') != std::string::npos) {
            cfg.DNSServers = split(dns, ',');
        } else if (dns.find(';') != std::string::npos) {
            cfg.DNSServers = split(dns, ';');
        } else {
            cfg.DNSServers = {dns};
        }
    }
    return cfg;
}

// The JSON library finds this overload through the namespace of VlessConfig, so it has to stay
// there.
void to_json(nlohmann::ordered_json& out, const VlessConfig& cfg) {
    out = nlohmann::ordered_json{
        {"uuid", cfg.UUID},
        {"address", cfg.Address},
        {"port", cfg.Port},
        {"encryption", cfg.Encryption},
        {"flow", cfg.Flow},
        {"security", cfg.Security},
        {"sni", cfg.SNI},
        {"fingerprint", cfg.Fingerprint},
        {"publicKey", cfg.PublicKey},
        {"shortId", cfg.ShortID},
        {"spiderX", cfg.SpiderX},
        {"transport", cfg.Transport},
        {"host", cfg.Host},
        {"path", cfg.Path},
        {"headerType", cfg.HeaderType},
        {"remarks", cfg.Remarks},
        {"dnsServers", cfg.DNSServers},
    };
}

}  // namespace nuo::config
