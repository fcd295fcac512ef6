#pragma once
// The TUN adapter: lookup by name, its address (IP Helper, then netsh), its default route, DNS
// servers, IPv6 off, and its byte counters.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vpn/types.h"
#include "vpn/windows/syscalls.h"

namespace nuo::vpn::win {

// "255.255.255.0" for "24": a decimal number (24 when none can be read or above 32); 0 or less
// gives 0.0.0.0.
std::string prefixToMask(std::string_view prefixLength);

// The adapter of exactly this name (letter case included).
// Errors: "interface "<name>" not found: <cause>".
Result<InterfaceRow> findInterface(const SystemCalls& sys, std::string_view name);
Result<uint32_t> getInterfaceIndex(const SystemCalls& sys, std::string_view name);
bool interfaceExists(const SystemCalls& sys, std::string_view name);  // ignoring letter case
bool isInterfaceUp(const SystemCalls& sys, uint32_t ifIndex);
// Errors: "empty adapter name", "interface "<name>" not found: <cause>", "GetIfEntry2 failed: 0x<code>".
Result<AdapterStats> getAdapterStats(const SystemCalls& sys, std::string_view name);

// Windows counts an existing address as set (5010).
Error setIPviaUnicast(const SystemCalls& sys, uint32_t ifIndex, const IPv4& address, uint8_t prefixLength);
Error setIPviaAddIPAddress(const SystemCalls& sys, uint32_t ifIndex, const IPv4& address, uint8_t prefixLength);

class Adapter {
public:
    explicit Adapter(std::shared_ptr<const SystemCalls> sys) : sys_(std::move(sys)) {}

    // Up to 6 attempts 500 ms apart: IP Helper's unicast entry, then AddIPAddress, and from the
    // third attempt on netsh. Errors: "invalid IP: <text>", then the last attempt's error.
    Error setTUNAddress(std::string_view name, uint32_t ifIndex, std::string_view address, uint8_t prefixLength);
    Error runNetsh(const std::vector<std::string>& args);
    Error setDNSServersNetsh(std::string_view name, const std::vector<std::string>& servers);
    void disableIPv6Netsh(std::string_view name);
    Result<uint32_t> configureTUNBatch(std::string_view name, std::string_view address, std::string_view prefixLength,
                                       std::string_view gateway, const std::vector<std::string>& dnsServers);

private:
    std::shared_ptr<const SystemCalls> sys_;
};

}  // namespace nuo::vpn::win
