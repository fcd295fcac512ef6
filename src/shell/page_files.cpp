/*
 * Serves the embedded page from a table in memory: an address path is reduced to a table key, and
 * the file comes back with a media type chosen by its extension. The page's security policy is
 * read from the index file through the same lookup, by a small scan for meta tags rather than a
 * full HTML parser.
 */
#include "shell/page_files.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace nuo::shell {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// The value of attribute `name` in one tag's text (between "<meta" and ">"), its character
// references decoded; nullopt without one. Only quoted values: the build writes no other kind.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    std::string low = lowered(tag);
    for (size_t at = low.find(name); at != std::string::npos; at = low.find(name, at + 1)) {
        // The name must follow white space. In ` http-equiv="Content-Security-Policy" content="x"`
        // the first hit for "content" follows a quote and is skipped; the second follows a space
        // and is taken.
        if (at == 0 || (low[at - 1] != ' ' && low[at - 1] != '\t' && low[at - 1] != '\n')) continue;
        size_t i = at + name.size();
        while (i < low.size() && low[i] == ' ') ++i;
        if (i >= low.size() || low[i] != '=') continue;
        ++i;
        while (i < low.size() && low[i] == ' ') ++i;
        if (i >= low.size() || (low[i] != '"' && low[i] != '\'')) continue;
        size_t end = low.find(low[i], i + 1);
        if (end == std::string::npos) return std::nullopt;
        // Cut from the original text, so the value keeps its case. The positions found in the
        // lowered copy fit because lowering changes bytes one for one.
        std::string_view raw = tag.substr(i + 1, end - i - 1);
        static constexpr std::pair<std::string_view, char> refs[] = {
            {"&amp;", '&'},   {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''},
            {"&apos;", '\''}, {"&lt;", '<'},   {"&gt;", '>'}};
        std::string out;
        // A single pass, so decoded text is not decoded again: "&amp;lt;" becomes "&lt;", not "<".
        // An "&" that starts none of the listed references is copied as it is.
        for (size_t k = 0; k < raw.size();) {
            bool replaced = false;
            if (raw[k] == '&')
                for (const auto& [ref, c] : refs)
                    if (raw.substr(k, ref.size()) == ref) {
                        out += c;
                        k += ref.size();
                        replaced = true;
                        break;
                    }
            if (!replaced) out += raw[k++];
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::string pagePolicy(std::span<const EmbeddedFile> files) {
    auto index = findPageFile(files, "/");
    if (!index) return std::string(kFallbackPagePolicy);
    std::string_view html = index->bytes;
    std::string low = lowered(html);
    // Only <head> counts: a policy in a meta element elsewhere is not one a browser applies.
    size_t headEnd = low.find("</head");
    // Without a closing head tag headEnd is npos, and the whole text is searched.
    for (size_t at = low.find("<meta"); at != std::string::npos && at < headEnd;
         at = low.find("<meta", at + 1)) {
        size_t end = low.find('>', at);
        if (end == std::string::npos) break;
        // Skips the five characters of "<meta" but keeps the white space after them, which
        // attribute() needs in front of the first name.
        std::string_view tag = html.substr(at + 5, end - at - 5);
        auto equiv = attribute(tag, "http-equiv");
        if (!equiv || lowered(*equiv) != "content-security-policy") continue;
        auto content = attribute(tag, "content");
        // The first policy with content wins; an empty one is passed over and the search goes on.
        if (content && !content->empty()) return *content;
    }
    return std::string(kFallbackPagePolicy);
}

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
    // Only the last path segment counts, so "a.b/readme" has no extension. The last dot decides:
    // "x.min.JS" gives ".JS", which matches ".js" because the comparison lowers the path's
    // letters.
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
    // The query goes first, so "/?v=1" becomes "/", then an empty path, then "index.html".
    // Likewise "/docs/" becomes "docs/index.html". The comparison with the table is exact,
    // including case.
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
