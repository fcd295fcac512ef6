#include "shell/page_files.h"

#include <gtest/gtest.h>

namespace nuo::shell {
namespace {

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
        ASSERT_EQ(f.has_value(), c.bytes.has_value());
        if (!f) continue;
        EXPECT_EQ(f->bytes, *c.bytes);
        EXPECT_EQ(f->mime, c.mime);
    }
}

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

}  // namespace
}  // namespace nuo::shell
