/*
 * Checks how the embedded page is served: the lookup from an address to a file's bytes and media
 * type, the media type by extension alone, and the content security policy read out of index.html.
 * The lookup tests share one small table of files, which also serves as the page without a policy.
 * Tables with a policy of their own are built inside the tests that need them.
 */
#include "shell/page_files.h"

#include <gtest/gtest.h>

namespace nuo::shell {
namespace {

// Paths have no leading slash, while the addresses looked up below may have none, one or two.
const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html>"},
    {"assets/index-1a2b.js", "console.log(1)"},
    {"assets/index-3c4d.css", "body{}"},
    {"nuo_logo_dark.svg", "<svg/>"},
    {"assets/inter-latin-400-normal.woff2", "wOF2"},
};

TEST(PageFiles, FindsFilesByAddressPath) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> bytes;  // nullopt: no file
        std::string_view mime;
    };
    const Case cases[] = {
        {"/", "<!doctype html>", "text/html; charset=utf-8"},
        {"", "<!doctype html>", "text/html; charset=utf-8"},
        {"/index.html", "<!doctype html>", "text/html; charset=utf-8"},
        {"/index.html?reload=1#top", "<!doctype html>", "text/html; charset=utf-8"},
        {"/assets/index-1a2b.js", "console.log(1)", "text/javascript; charset=utf-8"},
        {"assets/index-3c4d.css", "body{}", "text/css; charset=utf-8"},
        {"//nuo_logo_dark.svg", "<svg/>", "image/svg+xml"},
        {"/assets/inter-latin-400-normal.woff2", "wOF2", "font/woff2"},
        {"/assets/", std::nullopt, ""},  // a folder without its own index
        {"/missing.js", std::nullopt, ""},
        {"/assets/../index.html", std::nullopt, ""},
        {"/assets/%2e%2e/index.html", std::nullopt, ""},
        {"/../../etc/passwd", std::nullopt, ""},
        {"/INDEX.HTML", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        auto f = findPageFile(kFiles, c.url);
        // ASSERT, because the lines below dereference both optionals; a file found on one side
        // only must end the test.
        ASSERT_EQ(f.has_value(), c.bytes.has_value());
        if (!f) continue;
        EXPECT_EQ(f->bytes, *c.bytes);
        EXPECT_EQ(f->mime, c.mime);
    }
}

// The extension is matched without regard to case and is taken from the last path segment: the dot
// in dir.v2/file does not count, while .svg is all extension.
TEST(PageFiles, MediaTypesByExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a.PNG", "image/png"},
        {"dir.v2/file", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"x.woff", "font/woff"},
        {"x.json", "application/json"},
        {".svg", "image/svg+xml"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(mimeTypeFor(path), mime) << path;
}

TEST(PageFiles, ThePolicyIsTheOneTheBuildWroteIntoThePage) {
    // As Vite writes it: the first element of <head>, quotes as character references.
    const EmbeddedFile built[] = {
        {"index.html",
         "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta http-equiv=\"Content-Security-Policy\" "
         "content=\"default-src &#39;none&#39;; img-src &#39;self&#39; data: https://flagcdn.com\">\n"
         "    <meta charset=\"UTF-8\" />\n  </head>\n  <body></body>\n</html>\n"},
    };
    // Character references are decoded: &#39;none&#39; in the attribute comes back as 'none' in
    // quotes.
    EXPECT_EQ(pagePolicy(built), "default-src 'none'; img-src 'self' data: https://flagcdn.com");

    // The same element with its attributes swapped, other letter case, single quotes and named
    // references. An earlier meta element without the policy must be passed over.
    const EmbeddedFile otherOrder[] = {
        {"index.html",
         "<head><meta name=\"viewport\" content=\"width=400\"><META Content='script-src &apos;self&apos; "
         "&amp;x' "
         "HTTP-EQUIV='content-security-policy'></head>"},
    };
    EXPECT_EQ(pagePolicy(otherOrder), "script-src 'self' &x");
}

TEST(PageFiles, APageWithoutAPolicyGetsTheStrictOne) {
    EXPECT_EQ(pagePolicy(kFiles), kFallbackPagePolicy);
    // A policy element in the body does not count, so this loose one must not replace the
    // fallback.
    const EmbeddedFile inBody[] = {
        {"index.html",
         "<head><meta name=\"x\" content=\"y\"></head><body>"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src *\"></body>"},
    };
    EXPECT_EQ(pagePolicy(inBody), kFallbackPagePolicy);
    // An empty policy would restrict nothing, so it is treated as a missing one.
    const EmbeddedFile empty[] = {
        {"index.html", "<head><meta http-equiv=\"Content-Security-Policy\" content=\"\"></head>"}};
    EXPECT_EQ(pagePolicy(empty), kFallbackPagePolicy);
    // No files at all, so there is not even an index.html to read.
    EXPECT_EQ(pagePolicy({}), kFallbackPagePolicy);
    EXPECT_NE(kFallbackPagePolicy.find("script-src 'self'"), std::string_view::npos);
}

}  // namespace
}  // namespace nuo::shell
