#include "shell/page_files.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace nuo::shell {

std::string_view mimeTypeFor(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
    }};
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto ext = name.substr(dot);
        for (const auto& [e, mime] : types)
            if (e.size() == ext.size() && std::equal(e.begin(), e.end(), ext.begin(), [](char a, char b) {
                    return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
                }))
                return mime;
    }
    return "application/octet-stream";
}

std::optional<PageFile> findPageFile(std::span<const EmbeddedFile> files, std::string_view urlPath) {
    urlPath = urlPath.substr(0, urlPath.find_first_of("?#"));
    while (!urlPath.empty() && urlPath.front() == '/') urlPath.remove_prefix(1);
    std::string path(urlPath);
    if (path.empty() || path.back() == '/') path += "index.html";
    // A lookup in a fixed table: "..", "%2e" and the like name no file, so nothing outside it is reachable.
    for (const auto& f : files)
        if (f.path == path) return PageFile{mimeTypeFor(f.path), f.bytes};
    return std::nullopt;
}

}  // namespace nuo::shell
