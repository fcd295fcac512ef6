// libFuzzer target: any text through ParseVlessLink and, when it parses, through ToXrayJSON.
// Aborts when a parsed record breaks the port range or the document is not the JSON it claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "config/vless.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view link(reinterpret_cast<const char*>(data), size);
    auto cfg = nuo::config::ParseVlessLink(link);
    if (!cfg) {
        check(!cfg.error().text().empty());
        return 0;
    }
    check(link.starts_with("vless://"));
    check(cfg->Port >= 1 && cfg->Port <= 65535);
    check(!cfg->Encryption.empty() && !cfg->Security.empty() && !cfg->Fingerprint.empty() && !cfg->Transport.empty());

    const std::int64_t socksPort = 10808 + static_cast<std::int64_t>(size % 93);
    auto text = cfg->ToXrayJSON(socksPort);
    check(text.has_value());
    const auto doc = nlohmann::json::parse(*text);  // throws, and so aborts, on invalid JSON
    const auto& vnext = doc.at("outbounds").at(0).at("settings").at("vnext").at(0);
    check(vnext.at("port") == cfg->Port);
    check(vnext.at("address") == nlohmann::json::parse(nuo::json::quoteString(cfg->Address)));
    check(doc.at("inbounds").at(0).at("port") == socksPort);
    check(doc.at("outbounds").at(0).at("streamSettings").at("security") ==
          nlohmann::json::parse(nuo::json::quoteString(cfg->Security)));
    const auto& servers = doc.at("dns").at("servers");
    check(servers.size() == (cfg->DNSServers.empty() ? 2 : cfg->DNSServers.size()));

    nlohmann::ordered_json record = *cfg;
    check(nlohmann::json::parse(nuo::json::marshal(record)).at("port") == cfg->Port);
    return 0;
}
