// What the scrubber takes out of a text and what it leaves for support to read.
#include <gtest/gtest.h>

#include "common/scrub.h"

namespace {

struct Case {
    const char* name;
    const char* input;
    const char* want;
};

const Case kCases[] = {
    {"plain event", "state connected", "state connected"},
    {"VLESS link in an error",
     "Failed to start xray: vless://0b2f6a2c-5c3e-4b8e-9d7a-1f2e3d4c5b6a@203.0.113.10:443?security=reality&pbk=AbCdEf#Home",
     "Failed to start xray: [link]"},
    {"link in quotes keeps the quote", "invalid link \"vless://id@h:1\"", "invalid link \"[link]\""},
    {"URL-encoded link", "q=vless%3A%2F%2Fsecret-user%40host%3A443&x=1", "q=[link]"},
    {"other schemes", "trojan://pw@h:443 and ss://YWVz@h:1", "[link] and [link]"},
    {"http keeps the host only", "Get \"http://127.0.0.1:8787/apps?token=abc\": refused",
     "Get \"http://127.0.0.1:8787/…\": refused"},
    {"http with user info goes", "https://user:pass@example.com/x", "[link]"},
    {"UUID alone", "device 0B2F6A2C-5C3E-4B8E-9D7A-1F2E3D4C5B6A here", "device [uuid] here"},
    {"e-mail", "user ann.lee+vpn@example.co.uk signed in", "user [email] signed in"},
    {"an @ that is no address stays", "retry @ 5 s", "retry @ 5 s"},
    {"hex token", "token 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 end", "token [redacted] end"},
    {"base64 blob", "stored AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA2x==", "stored [redacted]"},
    {"JWT", "bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV",
     "bearer [redacted].[redacted].[redacted]"},
    {"short ids and names stay", "NUO KS Block All Out weight 10 port 10808 wan0 eth0", "NUO KS Block All Out weight 10 port 10808 wan0 eth0"},
    {"routes stay", "0.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN metric 3", "0.0.0.0/1 via 10.0.85.1 dev NUO-VPN-TUN metric 3"},
    {"paths stay", "/usr/lib/nuo-vpn/xray/tun2socks", "/usr/lib/nuo-vpn/xray/tun2socks"},
    {"time stamps stay", "2026-12-15T10:15:00.123Z", "2026-12-15T10:15:00.123Z"},
};

TEST(Scrub, TableOfTexts) {
    for (const Case& c : kCases) EXPECT_EQ(nuo::scrubSecrets(c.input), c.want) << c.name;
}

}  // namespace
