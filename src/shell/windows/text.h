#pragma once
// UTF-8 and the system's UTF-16 texts.
#include <string>
#include <string_view>

namespace nuo::shell {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

// A system status code as errors show it: "0x80070002".
std::string hresultText(long code);

}  // namespace nuo::shell
