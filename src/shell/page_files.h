#pragma once
// The page's files as the executable carries them (generated from frontend/dist at build time)
// and the lookup that serves them by address path.
#include <optional>
#include <span>
#include <string_view>

namespace nuo::shell {

struct EmbeddedFile {
    std::string_view path;  // relative to the page root, "/"-separated: "assets/index-1a2b.js"
    std::string_view bytes;
};

// The files built into this executable.
std::span<const EmbeddedFile> embeddedPage();

struct PageFile {
    std::string_view mime;
    std::string_view bytes;
};

// The file for an address path ("/", "/index.html", "/assets/x.js?v=1#top"): the root and a
// trailing "/" name index.html; query and fragment are ignored. nullopt when there is no such file.
std::optional<PageFile> findPageFile(std::span<const EmbeddedFile> files, std::string_view urlPath);

// The media type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view mimeTypeFor(std::string_view path);

}  // namespace nuo::shell
