/*
 * Builds the Xray configuration for one server as a JSON tree and returns it as indented text.
 * ToXrayJSON assembles it from the inside out, moving each finished part into the next: user,
 * server entry, outbound, document. streamSettings supplies the transport and security part,
 * choosing its blocks by the values in the record.
 */
#include "config/xray_config.h"

#include "common/json_writer.h"

namespace nuo::config {

namespace {

using Json = nlohmann::json;  // members sorted by byte order at every level

// Security and transport are chosen independently, so "reality" with "grpc" gives realitySettings
// and grpcSettings. A value without a branch is still written to "security" or "network" but gets
// no settings block.
Json streamSettings(const VlessConfig& cfg) {
    Json stream = {{"network", cfg.Transport}, {"security", cfg.Security}};

    if (cfg.Security == "tls") {
        Json tls = {{"allowInsecure", false}};
        if (!cfg.SNI.empty()) tls["serverName"] = cfg.SNI;
        stream["tlsSettings"] = std::move(tls);
    } else if (cfg.Security == "reality") {
        Json reality = Json::object();
        if (!cfg.SNI.empty()) reality["serverName"] = cfg.SNI;
        if (!cfg.Fingerprint.empty()) reality["fingerprint"] = cfg.Fingerprint;
        if (!cfg.PublicKey.empty()) reality["publicKey"] = cfg.PublicKey;
        if (!cfg.ShortID.empty()) reality["shortId"] = cfg.ShortID;
        if (!cfg.SpiderX.empty()) reality["spiderX"] = cfg.SpiderX;
        stream["realitySettings"] = std::move(reality);
    }

    if (cfg.Transport == "tcp") {
        stream["tcpSettings"] = {{"header", {{"type", cfg.HeaderType.empty() ? "none" : cfg.HeaderType}}}};
    } else if (cfg.Transport == "grpc") {
        // For gRPC the link's "path" value carries the service name.
        stream["grpcSettings"] = {{"serviceName", cfg.Path}};
    } else if (cfg.Transport == "ws") {
        Json ws = Json::object();
        if (!cfg.Path.empty()) ws["path"] = cfg.Path;
        if (!cfg.Host.empty()) ws["headers"] = {{"Host", cfg.Host}};
        stream["wsSettings"] = std::move(ws);
    }
    return stream;
}

}  // namespace

Result<std::string> VlessConfig::ToXrayJSON(std::int64_t socksPort) const {
    Json user = {{"id", UUID}, {"encryption", Encryption}};
    if (!Flow.empty()) user["flow"] = Flow;

    // Json::array makes the list explicit, since a brace list with a single element is ambiguous
    // in this library.
    Json vnext = {{"address", Address}, {"port", Port}, {"users", Json::array({std::move(user)})}};

    Json outbound = {
        {"protocol", "vless"},
        {"settings", {{"vnext", Json::array({std::move(vnext)})}}},
        {"streamSettings", streamSettings(*this)},
    };

    Json inbound = {
        {"listen", "127.0.0.1"},
        {"port", socksPort},
        {"protocol", "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}},
    };

    // The two public resolvers are used only when the link named no DNS server.
    Json servers = DNSServers.empty() ? Json{"1.1.1.1", "8.8.8.8"} : Json(DNSServers);

    Json doc = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", Json::array({std::move(inbound)})},
        {"outbounds", Json::array({std::move(outbound)})},
        {"dns", {{"servers", std::move(servers)}}},
    };
    return json::marshalIndent(doc, "  ");
}

}  // namespace nuo::config
