/*
 * Checks the Xray configuration that ToXrayJSON builds from a parsed link and a local port. Two
 * tests compare the complete text byte for byte, which fixes indentation, member order and
 * escapes. The others parse the text again and compare parts of it, mostly through document(),
 * which runs the link through the parser and the generator. Records that a link can't express are
 * filled in by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/vless.h"

namespace nuo::config {
namespace {

using Json = nlohmann::json;

// Both failures end in an empty string, which Json::parse refuses with an exception, so a caller
// that parses the result can't pass by accident.
std::string document(std::string_view link, std::int64_t port = 10808) {
    auto cfg = ParseVlessLink(link);
    // ASSERT_TRUE can't be used here because it returns without a value. The early return below
    // keeps the missing record from being read.
    EXPECT_TRUE(cfg.has_value()) << link;
    if (!cfg) return {};
    auto doc = cfg->ToXrayJSON(port);
    EXPECT_TRUE(doc.has_value());
    return doc.value_or("");
}

// The link names no DNS servers, so the two in the text are the defaults. The members are sorted
// by name, and the remarks "NL-1" appear nowhere in the document.
TEST(ToXrayJSON, RealityOverTcpIsByteExact) {
    const std::string want = R"({
  "dns": {
    "servers": [
      "1.1.1.1",
      "8.8.8.8"
    ]
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 10808,
      "protocol": "socks",
      "settings": {
        "auth": "noauth",
        "ip": "127.0.0.1",
        "udp": true
      }
    }
  ],
  "log": {
    "loglevel": "warning"
  },
  "outbounds": [
    {
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "203.0.113.7",
            "port": 443,
            "users": [
              {
                "encryption": "none",
                "flow": "xtls-rprx-vision",
                "id": "5f2b0c4e-1d3a-4b6c-9e8f-0a1b2c3d4e5f"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "tcp",
        "realitySettings": {
          "fingerprint": "chrome",
          "publicKey": "Zx9k-PUBLIC_key",
          "serverName": "www.example.com",
          "shortId": "6ba85179e30d4fc2",
          "spiderX": "/"
        },
        "security": "reality",
        "tcpSettings": {
          "header": {
            "type": "none"
          }
        }
      }
    }
  ]
})";
    EXPECT_EQ(document("vless://5f2b0c4e-1d3a-4b6c-9e8f-0a1b2c3d4e5f@203.0.113.7:443?encryption=none"
                       "&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome"
                       "&pbk=Zx9k-PUBLIC_key&sid=6ba85179e30d4fc2&spx=%2F&type=tcp&headerType=none#NL-1"),
              want);
}

TEST(ToXrayJSON, TlsOverWebSocketIsByteExact) {
    const std::string want = R"({
  "dns": {
    "servers": [
      "9.9.9.9",
      ""
    ]
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 10900,
      "protocol": "socks",
      "settings": {
        "auth": "noauth",
        "ip": "127.0.0.1",
        "udp": true
      }
    }
  ],
  "log": {
    "loglevel": "warning"
  },
  "outbounds": [
    {
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "2001:db8::5",
            "port": 8443,
            "users": [
              {
                "encryption": "none",
                "id": "id"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "ws",
        "security": "tls",
        "tlsSettings": {
          "allowInsecure": false,
          "serverName": "cdn.example.net"
        },
        "wsSettings": {
          "headers": {
            "Host": "cdn.example.net"
          },
          "path": "/ws?ed=2048\u0026x=\u003cy\u003e"
        }
      }
    }
  ]
})";
    // "?" and "&" in the path are escaped in the link, since a plain "&" would begin a new query
    // piece.
    EXPECT_EQ(document("vless://id@[2001:db8::5]:8443?security=tls&sni=cdn.example.net&fp=firefox&alpn=h2"
                       "&type=ws&host=cdn.example.net&path=%2Fws%3Fed%3D2048%26x%3D%3Cy%3E&dns=9.9.9.9,",
                       10900),
              want);
}

// The streamSettings object, member for member, for each kind of link.
TEST(ToXrayJSON, StreamSettingsByKind) {
    // Kinds are compared with case and copied as written. "TLS" gives no tlsSettings even with an
    // sni, "WS" gives no wsSettings, and "h2" gets no transport object although path and host are
    // set.
    struct Case {
        std::string link;
        Json want;
    };
    // This header is expected where a tcp link names no headerType.
    const Json tcpNone = {{"header", {{"type", "none"}}}};
    const Case cases[] = {
        {"vless://id@h:1?security=none&type=tcp",
         {{"network", "tcp"}, {"security", "none"}, {"tcpSettings", tcpNone}}},
        {"vless://id@h:1?security=TLS&type=tcp&sni=s",
         {{"network", "tcp"}, {"security", "TLS"}, {"tcpSettings", tcpNone}}},
        {"vless://id@h:1?security=tls&type=tcp&headerType=http&fp=safari",
         {{"network", "tcp"},
          {"security", "tls"},
          {"tlsSettings", {{"allowInsecure", false}}},
          {"tcpSettings", {{"header", {{"type", "http"}}}}}}},
        {"vless://id@h:1?security=none&type=grpc",
         {{"network", "grpc"}, {"security", "none"}, {"grpcSettings", {{"serviceName", ""}}}}},
        {"vless://id@h:1?security=none&type=grpc&path=svc&serviceName=other",
         {{"network", "grpc"}, {"security", "none"}, {"grpcSettings", {{"serviceName", "svc"}}}}},
        {"vless://id@h:1?security=none&type=ws",
         {{"network", "ws"}, {"security", "none"}, {"wsSettings", Json::object()}}},
        {"vless://id@h:1?security=none&type=ws&host=h.example",
         {{"network", "ws"}, {"security", "none"}, {"wsSettings", {{"headers", {{"Host", "h.example"}}}}}}},
        {"vless://id@h:1?security=none&type=h2&path=/p&host=x", {{"network", "h2"}, {"security", "none"}}},
        {"vless://id@h:1?security=reality&type=WS&sni=s&pbk=k",
         {{"network", "WS"},
          {"security", "reality"},
          {"realitySettings", {{"fingerprint", "chrome"}, {"publicKey", "k"}, {"serverName", "s"}}}}},
    };
    for (const auto& c : cases) {
        const Json doc = Json::parse(document(c.link));
        // The comparison covers the whole object, so a surplus member fails as well. The document
        // is const, so the keys on this path must exist before they are indexed.
        EXPECT_EQ(doc["outbounds"][0]["streamSettings"], c.want) << c.link;
    }
}

// Built without the parser, which would put in defaults such as the "chrome" fingerprint.
// realitySettings remains as an empty object, and the user keeps encryption and id as empty
// strings but loses flow.
TEST(ToXrayJSON, EmptyRecordValuesLeaveOutOptionalMembers) {
    VlessConfig cfg;
    cfg.Security = "reality";
    cfg.Transport = "tcp";
    cfg.Port = 443;
    const Json doc = Json::parse(cfg.ToXrayJSON(10808).value());
    EXPECT_EQ(doc["outbounds"][0]["streamSettings"]["realitySettings"], Json::object());
    EXPECT_EQ(doc["outbounds"][0]["settings"]["vnext"][0]["users"][0], (Json{{"encryption", ""}, {"id", ""}}));
    EXPECT_EQ(doc["outbounds"][0]["settings"]["vnext"][0]["address"], "");
}

TEST(ToXrayJSON, InboundAndDnsServers) {
    struct Case {
        std::string link;
        std::int64_t port;
        Json servers;
    };
    // In the last row "a%3B+b%3B" decodes to "a; b;". Without a comma it splits at ";", giving
    // "a", " b" with its space, and an empty last piece.
    const Case cases[] = {
        {"vless://id@h:1", 10808, {"1.1.1.1", "8.8.8.8"}},
        {"vless://id@h:1?dns=8.8.4.4", 10900, {"8.8.4.4"}},
        {"vless://id@h:1?dns=a%3B+b%3B", 1, {"a", " b", ""}},
    };
    for (const auto& c : cases) {
        const std::string text = document(c.link, c.port);
        const Json doc = Json::parse(text);
        EXPECT_EQ(doc["dns"]["servers"], c.servers) << c.link;
        EXPECT_EQ(doc["inbounds"][0]["port"], c.port);
        // The library treats 1 and 1.0 as equal, so the comparison above wouldn't notice a port
        // written as a fraction.
        EXPECT_TRUE(doc["inbounds"][0]["port"].is_number_integer());
        // The link's port goes to the server entry and must not be mixed up with the local port
        // passed in.
        EXPECT_EQ(doc["outbounds"][0]["settings"]["vnext"][0]["port"], 1);
    }
}

TEST(ToXrayJSON, EscapesLikeGoInsideStrings) {
    VlessConfig cfg = ParseVlessLink("vless://id@h:1?type=ws&path=%2Fa%26b").value();
    // Set on the record directly: U+2028 is valid text that must be escaped, while the lone byte
    // 0xff isn't valid UTF-8 and must become the replacement character.
    cfg.Host = "x\u2028y\xff";
    const std::string text = cfg.ToXrayJSON(10808).value();
    EXPECT_NE(text.find(R"("path": "/a\u0026b")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Host": "x\u2028y\ufffd")"), std::string::npos) << text;
    // Go's JSON encoder ends its output with a newline, but this text must end at the closing
    // brace.
    EXPECT_FALSE(text.ends_with("\n"));
}

}  // namespace
}  // namespace nuo::config
