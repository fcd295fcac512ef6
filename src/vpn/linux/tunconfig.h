#pragma once
// Configuration of the TUN adapter after tun2socks has created it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vpn/linux/resolver.h"

namespace nuo::vpn::linuxsys {

// The address on the adapter; an existing one counts as set. Up to 6 attempts 500 ms apart
// (the adapter may still be settling). Errors: "invalid IP: <text>", the last attempt's error.
Error setTUNAddress(uint32_t ifIndex, std::string_view address, uint8_t prefixLength);

Result<uint32_t> configureTUNBatch(std::string_view name, std::string_view address, std::string_view prefixLength,
                                   std::string_view gateway, const std::vector<std::string>& dnsServers,
                                   ResolverConfig& resolver);

}  // namespace nuo::vpn::linuxsys
