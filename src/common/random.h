#pragma once
#include <cstddef>
#include <string>

namespace nuo {

// Fills buf from the operating system's cryptographic random source. False when it fails.
bool randomBytes(void* buf, std::size_t len) noexcept;

// A version-4 UUID (RFC 4122 variant) in its 36-character lower-case form with hyphens.
// A failing random source ends the program with its error, as nothing sensible can follow.
std::string newUUIDv4();

}  // namespace nuo
