#pragma once
// Network interfaces by name: index, existence, state and byte counters.
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "vpn/types.h"

namespace nuo::vpn::linuxsys {

// Exact name, letter case included. Errors: "interface "<name>" not found: <cause>".
Result<uint32_t> getInterfaceIndex(std::string_view name);
// Errors: "empty adapter name", "interface "<name>" not found: <cause>".
Result<AdapterStats> getAdapterStats(std::string_view name);
// Name compared ignoring letter case.
bool interfaceExists(std::string_view name);
// Exists, administratively up and operational.
bool isInterfaceUp(uint32_t ifIndex);

}  // namespace nuo::vpn::linuxsys
