#pragma once
// The page's files as the executable carries them (generated from frontend/dist at build time)
// and the lookup that serves them by address path.
#include <optional>
#include <span>
#include <string>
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

// The page's Content Security Policy: the one its build writes into index.html as
// <meta http-equiv="Content-Security-Policy" content="...">, so that a window program can send the
// same policy as a response header. Without one there, kFallbackPagePolicy.
std::string pagePolicy(std::span<const EmbeddedFile> files);

// The policy for a page that carries none: its own files and data: images only.
inline constexpr std::string_view kFallbackPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";

}  // namespace nuo::shell
