/*
 * Checks the two functions that decide whether a document belongs to the page: originOf cuts an
 * address down to scheme, host and port, and isPageOrigin compares that with the page's own
 * origin. An address without a usable origin gives an empty string, which must never count as a
 * match.
 */
#include "shell/page_origin.h"

#include <gtest/gtest.h>

namespace nuo::shell {
namespace {

// Path, query and fragment are dropped, letter case is folded, and a port that is written out is
// kept.
TEST(PageOrigin, TheOriginOfAnAddress) {
    EXPECT_EQ(originOf("nuo://app/"), "nuo://app");
    EXPECT_EQ(originOf("nuo://app"), "nuo://app");
    EXPECT_EQ(originOf("nuo://app/assets/x.js?v=1#top"), "nuo://app");
    EXPECT_EQ(originOf("nuo://app?x"), "nuo://app");
    EXPECT_EQ(originOf("NUO://APP/"), "nuo://app");
    EXPECT_EQ(originOf("https://nuo-vpn.invalid/index.html"), "https://nuo-vpn.invalid");
    EXPECT_EQ(originOf("http://localhost:5173/"), "http://localhost:5173");
}

// Anything ambiguous has no origin: user info, a backslash, a space or a missing host gives an
// empty string, not a best guess.
TEST(PageOrigin, AddressesWithoutAComparableOriginHaveNone) {
    for (const char* url :
         {"", "data:text/html,<p>x</p>", "about:blank", "about:srcdoc", "blob:nuo://app/1234",
          "javascript:alert(1)", "nuo:app/", "nuo:///", "://app/", "1nuo://app/", "nuo app://x/",
          "https://user@nuo-vpn.invalid/", "https://nuo-vpn.invalid@evil.example/",
          "https://nuo-vpn.invalid\\@evil.example/", "https://:443/", "https://a b/"})
        EXPECT_EQ(originOf(url), "") << url;
}

TEST(PageOrigin, OnlyDocumentsOfThePagesOriginAreThePage) {
    EXPECT_TRUE(isPageOrigin("nuo://app/", "nuo://app"));
    EXPECT_TRUE(isPageOrigin("nuo://app/index.html#x", "nuo://app"));
    // Near misses, among them longer and shorter hosts, an added port and the origin appearing
    // later in the address; a prefix or substring test would accept some of them.
    for (const char* url : {"nuo://app.evil/", "nuo://apps/", "nuo://ap/", "nuo://app:1/", "nuox://app/",
                            "nu://app/", "https://app/", "data:,nuo://app/", "about:blank",
                            "blob:nuo://app/1", "nuo://evil/nuo://app/", "nuo://app@evil/", ""})
        EXPECT_FALSE(isPageOrigin(url, "nuo://app")) << url;
    EXPECT_TRUE(isPageOrigin("https://nuo-vpn.invalid/", "https://nuo-vpn.invalid"));
    EXPECT_FALSE(isPageOrigin("https://nuo-vpn.invalid.evil.example/", "https://nuo-vpn.invalid"));
    EXPECT_FALSE(isPageOrigin("http://nuo-vpn.invalid/", "https://nuo-vpn.invalid"));
    EXPECT_FALSE(isPageOrigin("https://nuo-vpn.invalid:8443/", "https://nuo-vpn.invalid"));
    // An empty origin (a development address without one) matches nothing, not even itself.
    EXPECT_FALSE(isPageOrigin("", ""));
    EXPECT_FALSE(isPageOrigin("data:,x", ""));
}

}  // namespace
}  // namespace nuo::shell
