/*
 * Writes the counters out as one flat JSON object. The values are first copied into a table of
 * names and numbers, which fixes the order of the output, and a loop then joins the pairs.
 */
#include "tun2socks/counters.h"

#include <string>
#include <utility>

namespace nuo::tun2socks {

std::string Counters::json() const {
    // The names go into the text without escaping, so they must stay free of quotes and
    // backslashes.
    const std::pair<const char*, uint64_t> fields[] = {
        {"packetsIn", packetsIn},
        {"packetsOut", packetsOut},
        {"malformed", malformed},
        {"ipv6", ipv6},
        {"otherProtocol", otherProtocol},
        {"fragments", fragments},
        {"writeFailures", writeFailures},
        {"tcpFlows", tcpFlows},
        {"tcpRefused", tcpRefused},
        {"udpAssociations", udpAssociations},
        {"udpDropped", udpDropped},
        {"tcpBytesUp", tcpBytesUp},
        {"tcpBytesDown", tcpBytesDown},
        {"udpBytesUp", udpBytesUp},
        {"udpBytesDown", udpBytesDown},
        {"tcpFlowEntries", tcpFlowEntries},
        {"udpAssociationEntries", udpAssociationEntries},
        {"relays", relays},
        {"flowsConnecting", flowsConnecting},
        {"flowsUnaccepted", flowsUnaccepted},
        {"flowsRelaying", flowsRelaying},
        {"flowsEnding", flowsEnding},
    };
    std::string out = "{";
    for (const auto& [name, value] : fields) {
        // Past the opening brace something has been written, so a comma is due.
        if (out.size() > 1) out += ",";
        out += std::string("\"") + name + "\":" + std::to_string(value);
    }
    return out + "}";
}

}  // namespace nuo::tun2socks
