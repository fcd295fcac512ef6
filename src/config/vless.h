#pragma once
// VLESS share links: the parsed record and the Xray configuration document written from it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace nuo::config {

struct VlessConfig {
    std::string UUID;
    std::string Address;
    std::int64_t Port = 0;
    std::string Encryption;
    std::string Flow;
    std::string Security;
    std::string SNI;
    std::string Fingerprint;
    std::string PublicKey;
    std::string ShortID;
    std::string SpiderX;
    std::string Transport;
    std::string Host;
    std::string Path;
    std::string HeaderType;
    std::string Remarks;
    std::vector<std::string> DNSServers;

    // The complete Xray configuration: a SOCKS5 inbound on 127.0.0.1:socksPort and one VLESS
    // outbound to this server. Reads the record only.
    Result<std::string> ToXrayJSON(std::int64_t socksPort) const;

    bool operator==(const VlessConfig&) const = default;
};

// Splits a "vless://" link into its parts. Stateless; checks only the scheme, the "@", the IPv6
// brackets and the port.
Result<VlessConfig> ParseVlessLink(std::string_view link);

// The record with its JSON names ("uuid", "address", ..., "dnsServers") in field order.
void to_json(nlohmann::ordered_json& out, const VlessConfig& cfg);

}  // namespace nuo::config
