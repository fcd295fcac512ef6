#pragma once
// The tunnel's network adapter as the system holds it: found by name, configured, counted.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vpn/types.h"

namespace nuo::vpn {

class Adapter {
public:
    virtual ~Adapter() = default;
    // True when a network interface with this name exists, compared ignoring case (the waits).
    virtual bool interfaceExists(std::string_view name) = 0;
    // Interface index by exact name, letter case included.
    // Errors: "empty adapter name", "interface "<name>" not found: <cause>".
    virtual Result<uint32_t> getInterfaceIndex(std::string_view name) = 0;
    // True when an interface with this index exists and is up (keeps a cached gateway valid).
    virtual bool isInterfaceUp(uint32_t ifIndex) = 0;
    // Configures the adapter and answers its interface index, stopping at the first error:
    // index ("get interface index: <cause>"); prefix text read as 1..32, else 24; address, an existing
    // one counts as set ("set IP address: <cause>"); gateway must be an IP ("invalid gateway IP: <text>");
    // 0.0.0.0/0 through the gateway on the adapter, deleted then added with metric 0 ("add
    // default route: <cause>"); IPv6 off and the DNS servers in order, both best effort.
    virtual Result<uint32_t> configureTUNBatch(std::string_view name, std::string_view address,
                                               std::string_view prefixLength, std::string_view gateway,
                                               const std::vector<std::string>& dnsServers) = 0;
    // Running totals of the adapter found by exact name.
    virtual Result<AdapterStats> getAdapterStats(std::string_view name) = 0;
};

}  // namespace nuo::vpn
