// libFuzzer target: any text as a request line of the tunnel service. A refused line must be
// answered with an error; an accepted one reaches a recording tunnel only with a link that
// parses and names an IP address and a bounded printable name, and every answer is one JSON
// object that carries the request's id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/vless.h"
#include "daemon/protocol.h"
#include "daemon/request.h"
#include "vpn/netaddr.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

class RecordingTunnel final : public nuo::vpn::Tunnel {
public:
    nuo::Error Connect(std::string_view link, std::string_view name) override {
        auto cfg = nuo::config::ParseVlessLink(link);
        check(cfg.has_value() && nuo::vpn::isIPAddress(cfg->Address));
        check(link.size() <= nuo::daemon::kMaxLinkBytes && name.size() <= nuo::daemon::kMaxNameBytes);
        for (unsigned char c : name) check(c >= 0x20 && c != 0x7f);
        return nuo::Error("already connected or connecting");
    }
    nuo::Error Disconnect() override { return {}; }
    nuo::vpn::VPNStatus Status() override { return {"disconnected", "", "", 0, 0, 0, ""}; }
    void SetKillSwitch(bool) override {}
    void SetAutoReconnect(bool) override {}
    void setStateListener(StateListener) override {}
    nuo::vpn::TunnelDiagnostics diagnostics() override { return {"routes\n", "rules\n", "{}\n", "", "state: Disconnected\n"}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto parsed = nuo::daemon::parseRequest(line);
    std::string answer;
    nuo::daemon::Json id;
    if (auto* refusal = std::get_if<nuo::daemon::Refusal>(&parsed)) {
        check(!refusal->error.empty());
        answer = nuo::daemon::refusalLine(*refusal);
        id = refusal->id;
    } else {
        RecordingTunnel tunnel;
        const auto& request = std::get<nuo::daemon::Request>(parsed);
        answer = nuo::daemon::execute(request, tunnel);
        id = request.id;
    }
    check(answer.find('\n') == std::string::npos);
    auto msg = nuo::daemon::Json::parse(answer, nullptr, false);
    check(msg.is_object() && msg.contains("id") && msg["id"] == id);
    check(msg.contains("result") != msg.contains("error"));
    return 0;
}
