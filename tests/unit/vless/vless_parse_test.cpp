/*
 * Checks how ParseVlessLink turns a link into a VlessConfig, which message a rejected link gives,
 * how queryUnescape decodes text and how the record is written as JSON. Most tests are tables
 * whose rows pair an input with the exact result. Rows for accepted links begin from base() and
 * change some fields through with(), and the whole record is compared, so a value that leaks into
 * an unrelated field fails the row too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/url_query.h"
#include "config/vless.h"

namespace nuo::config {
namespace {

// The record a link without a query gives, for the host 192.0.2.10 and the port 443.
VlessConfig base() {
    // Encryption, security, fingerprint and transport are the values the parser must fill in by
    // itself. Fields not set here, such as SNI, Path and DNSServers, must stay as a new record has
    // them.
    VlessConfig c;
    c.UUID = "id";
    c.Address = "192.0.2.10";
    c.Port = 443;
    c.Encryption = "none";
    c.Security = "reality";
    c.Fingerprint = "chrome";
    c.Transport = "tcp";
    return c;
}

// Works on a fresh copy of base(), so rows can't affect one another. The generic lambda receives
// the record by reference, and its changes are what the row expects the link to cause.
template <class F>
VlessConfig with(F change) {
    VlessConfig c = base();
    change(c);
    return c;
}

// The rows also fix the order of cutting. The fragment goes first, at the first "#": "#x?sni=a#y"
// is all remarks and sets no SNI. The query goes next, at the first "?", so a later "?" or "@" as
// in "path=a=b?c@d" stays in the value.
TEST(ParseVlessLink, AcceptedLinks) {
    struct Case {
        std::string link;
        VlessConfig want;
    };
    // An empty value and a broken one differ. In "sni=&sni=b" the first piece is valid, so SNI
    // stays empty, while in "sni=%zz&sni=ok" the first piece can't be decoded and "ok" becomes the
    // first.
    const Case cases[] = {
        {"vless://id@192.0.2.10:443?security=tls&sni=srv1&type=ws&path=%2Fws&host=srv1#My%20Server",
         with([](auto& c) {
             c.Security = "tls", c.SNI = "srv1", c.Transport = "ws", c.Path = "/ws", c.Host = "srv1";
             c.Remarks = "My Server";
         })},
        {"vless://id@192.0.2.10:443", base()},
        {"vless://id@192.0.2.10:443?encryption=aes&flow=xtls-rprx-vision&fp=firefox&pbk=PK&sid=0a&spx=%2Fx"
         "&headerType=http",
         with([](auto& c) {
             c.Encryption = "aes", c.Flow = "xtls-rprx-vision", c.Fingerprint = "firefox", c.PublicKey = "PK";
             c.ShortID = "0a", c.SpiderX = "/x", c.HeaderType = "http";
         })},
        // Hosts: brackets removed, the last ":" counts without them, the first "@" splits.
        {"vless://id@[2001:db8::1]:443", with([](auto& c) { c.Address = "2001:db8::1"; })},
        {"vless://id@2001:db8::1:443", with([](auto& c) { c.Address = "2001:db8::1"; })},
        {"vless://a@b@192.0.2.10:443", with([](auto& c) { c.UUID = "a", c.Address = "b@192.0.2.10"; })},
        {"vless://@192.0.2.10:443", with([](auto& c) { c.UUID = ""; })},
        {"vless://id@:443", with([](auto& c) { c.Address = ""; })},
        {"vless://%41@192.0.2.10:443", with([](auto& c) { c.UUID = "%41"; })},
        // Ports: a sign and leading zeros are allowed.
        {"vless://id@192.0.2.10:+443", base()},
        {"vless://id@192.0.2.10:0443", base()},
        {"vless://id@192.0.2.10:65535", with([](auto& c) { c.Port = 65535; })},
        {"vless://id@192.0.2.10:1", with([](auto& c) { c.Port = 1; })},
        // DNS: "," before ";", pieces kept as they are; a plain ";" drops the whole piece.
        {"vless://id@192.0.2.10:443?dns=1.1.1.1,8.8.8.8",
         with([](auto& c) { c.DNSServers = {"1.1.1.1", "8.8.8.8"}; })},
        {"vless://id@192.0.2.10:443?dns=1.1.1.1%3B8.8.8.8",
         with([](auto& c) { c.DNSServers = {"1.1.1.1", "8.8.8.8"}; })},
        {"vless://id@192.0.2.10:443?dns=1.1.1.1%3B8.8.8.8,9.9.9.9",
         with([](auto& c) { c.DNSServers = {"1.1.1.1;8.8.8.8", "9.9.9.9"}; })},
        {"vless://id@192.0.2.10:443?dns=1.1.1.1;8.8.8.8&type=ws", with([](auto& c) { c.Transport = "ws"; })},
        {"vless://id@192.0.2.10:443?dns=1.1.1.1,%208.8.8.8,",
         with([](auto& c) { c.DNSServers = {"1.1.1.1", " 8.8.8.8", ""}; })},
        {"vless://id@192.0.2.10:443?dns=8.8.8.8", with([](auto& c) { c.DNSServers = {"8.8.8.8"}; })},
        // Fragments: a broken escape empties the remarks only; "+" is a space; later "#" belong to it.
        {"vless://id@192.0.2.10:443?sni=a#50%", with([](auto& c) { c.SNI = "a"; })},
        {"vless://id@192.0.2.10:443#a+b", with([](auto& c) { c.Remarks = "a b"; })},
        {"vless://id@192.0.2.10:443#x?sni=a#y", with([](auto& c) { c.Remarks = "x?sni=a#y"; })},
        {"vless://id@192.0.2.10:443#%D0%9F%e2%82%ac", with([](auto& c) { c.Remarks = "П€"; })},
        // Query pieces: first value wins, explicit empties take the default, invalid pieces are
        // dropped before "first" is decided, keys are unescaped and case-sensitive.
        {"vless://id@192.0.2.10:443?type=grpc&serviceName=x", with([](auto& c) { c.Transport = "grpc"; })},
        {"vless://id@192.0.2.10:443?sni=a&sni=b", with([](auto& c) { c.SNI = "a"; })},
        {"vless://id@192.0.2.10:443?sni=&sni=b", base()},
        {"vless://id@192.0.2.10:443?security=&type=&fp=&encryption=", base()},
        {"vless://id@192.0.2.10:443?security&type", base()},
        {"vless://id@192.0.2.10:443?sni=%zz&sni=ok&path=50%&path=/p", with([](auto& c) { c.SNI = "ok", c.Path = "/p"; })},
        {"vless://id@192.0.2.10:443?sni=a;b&host=h", with([](auto& c) { c.Host = "h"; })},
        {"vless://id@192.0.2.10:443?s%6Ei=x&SNI=y&Type=ws", with([](auto& c) { c.SNI = "x"; })},
        {"vless://id@192.0.2.10:443?&&path=%2Fa+b%26c=d&", with([](auto& c) { c.Path = "/a b&c=d"; })},
        {"vless://id@192.0.2.10:443?path=a=b?c@d", with([](auto& c) { c.Path = "a=b?c@d"; })},
        {"vless://id@192.0.2.10:443?security=TLS&type=h2", with([](auto& c) { c.Security = "TLS", c.Transport = "h2"; })},
    };
    for (const auto& c : cases) {
        auto got = ParseVlessLink(c.link);
        // An assertion, because the next line reads the record, which exists only on success. The
        // message is built only on failure, when there is an error to read.
        ASSERT_TRUE(got.has_value()) << c.link << ": " << got.error().text();
        // The dump shows the record as parsed, which makes the differing field easy to find.
        EXPECT_EQ(*got, c.want) << c.link << "\n" << nlohmann::ordered_json(*got).dump();
    }
}

TEST(ParseVlessLink, RejectedLinks) {
    struct Case {
        std::string link, message;
    };
    // The port rows guard against number tricks. 18446744073709551617 is 2^64 + 1 and would wrap
    // to the valid port 1 in 64 bits, and 65536 would wrap to 0 in 16 bits. The port isn't
    // unescaped either, so %34%34%33 is refused although it would decode to 443. After a bracketed
    // host without ":" the port counts as empty, hence the message with nothing behind it.
    const Case cases[] = {
        {"VLESS://id@192.0.2.10:443", "not a vless link"},
        {" vless://id@192.0.2.10:443", "not a vless link"},
        {"vmess://id@192.0.2.10:443", "not a vless link"},
        {"vless:/", "not a vless link"},
        {"", "not a vless link"},
        {"vless://", "missing @ in vless link"},
        {"vless://192.0.2.10:443", "missing @ in vless link"},
        {"vless://192.0.2.10:443?x=@", "missing @ in vless link"},
        {"vless://192.0.2.10:443#@", "missing @ in vless link"},
        {"vless://id@", "missing port in vless link"},
        {"vless://id@192.0.2.10", "missing port in vless link"},
        {"vless://id@192.0.2.10?x=:1", "missing port in vless link"},
        {"vless://id@[2001:db8::1:443", "invalid IPv6 address"},
        {"vless://id@[2001:db8::1]", "invalid port: "},
        {"vless://id@[2001:db8::1]443", "invalid port: "},
        {"vless://id@[2001:db8::1]:", "invalid port: "},
        {"vless://id@192.0.2.10:", "invalid port: "},
        {"vless://id@192.0.2.10:443/?type=ws", "invalid port: 443/"},
        {"vless://id@192.0.2.10:443\n", "invalid port: 443\n"},
        {"vless://id@192.0.2.10: 443", "invalid port:  443"},
        {"vless://id@192.0.2.10:0", "invalid port: 0"},
        {"vless://id@192.0.2.10:65536", "invalid port: 65536"},
        {"vless://id@192.0.2.10:-443", "invalid port: -443"},
        {"vless://id@192.0.2.10:+", "invalid port: +"},
        {"vless://id@192.0.2.10:++1", "invalid port: ++1"},
        {"vless://id@192.0.2.10:0x1bb", "invalid port: 0x1bb"},
        {"vless://id@192.0.2.10:18446744073709551617", "invalid port: 18446744073709551617"},
        {"vless://id@192.0.2.10:%34%34%33", "invalid port: %34%34%33"},
    };
    for (const auto& c : cases) {
        auto got = ParseVlessLink(c.link);
        // Stops before error() is read on a link that was accepted by mistake.
        ASSERT_FALSE(got.has_value()) << c.link;
        EXPECT_EQ(got.error().text(), c.message) << c.link;
    }
}

// An absent result means a broken escape and is distinct from an empty string, which is the valid
// result for empty input.
TEST(QueryUnescape, FormDecoding) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    // "%2B+" must give "+ ": decoding the escapes first and replacing "+" afterwards would turn
    // both into spaces. The row with the zero byte passes its length of 2, since a string built
    // from the bare literal would end at that byte.
    const Case cases[] = {
        {"", ""},
        {"a+b", "a b"},
        {"%2f%2F%41", "//A"},
        {"%00x", std::string("\0x", 2)},
        {"%ff", "\xff"},
        {"100%", std::nullopt},
        {"%4", std::nullopt},
        {"%g1", std::nullopt},
        {"%%41", std::nullopt},
        {"%2B+", "+ "},
    };
    for (const auto& c : cases) EXPECT_EQ(queryUnescape(c.in), c.want) << c.in;
}

// Pins the names and the order of the members. The link sets no sni or path, yet their keys are
// expected, so empty fields are written as well.
TEST(VlessConfigJSON, UsesTheRecordNames) {
    auto cfg = ParseVlessLink("vless://u@[::1]:8443?flow=f&dns=a,b#r");
    ASSERT_TRUE(cfg.has_value());
    // The ordered type keeps the members as they were inserted; the plain json type would sort
    // them and hide a change of order.
    const nlohmann::ordered_json j = *cfg;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "address", "port", "encryption", "flow", "security", "sni",
                                              "fingerprint", "publicKey", "shortId", "spiderX", "transport", "host",
                                              "path", "headerType", "remarks", "dnsServers"}));
    // The brackets belong to the link's syntax and must not reach the record.
    EXPECT_EQ(j["address"], "::1");
    EXPECT_EQ(j["port"], 8443);
    EXPECT_EQ(j["dnsServers"], nlohmann::ordered_json::array({"a", "b"}));
}

}  // namespace
}  // namespace nuo::config
