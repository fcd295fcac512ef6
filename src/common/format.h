#pragma once
// Text forms used in the program's messages: %q quoting and %x hexadecimal.
#include <cstdint>
#include <string>
#include <string_view>

namespace nuo {

// Double-quoted with backslash escapes: \a \b \f \n \r \t \v \\ \", other control and
// non-printable characters as \xNN (bytes that are not UTF-8), \uXXXX or \UXXXXXXXX.
std::string quote(std::string_view text);

// Lower-case hexadecimal without leading zeros ("0" for zero), as "%x" prints.
std::string hexLower(std::uint64_t value);

// Hex decoding of an even-length text of hex digits (either case); false on any other input.
bool hexDecode(std::string_view hex, std::string& out);

}  // namespace nuo
