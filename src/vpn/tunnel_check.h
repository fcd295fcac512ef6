#pragma once
// Proof that a VLESS server forwards: Xray dials its server only when traffic arrives, so two
// running programs say nothing about the server. One DNS question over TCP to a public resolver,
// asked through Xray's SOCKS port, needs the whole path: Xray, the server, and the server's way out.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nuo::vpn {

// What the connect and the watchdog wait for an answer.
inline constexpr std::chrono::milliseconds kTunnelCheckTimeout{5000};
inline constexpr std::chrono::milliseconds kTunnelAskTimeout{2000};

// One question to `resolver`:53 through the SOCKS5 proxy on 127.0.0.1:`socksPort`; returns once
// an answer to it arrives, or with the step that failed. `cancelled`, when set, is asked between
// short waits and ends the question early.
Error askThroughProxy(int socksPort, std::string_view resolver, std::chrono::milliseconds timeout,
                      const std::function<bool()>& cancelled = {});

// Asks again after a failure until an answer arrives or `within` has passed; the first failure's
// error otherwise. A question that fails at once is asked again after a short pause.
Error checkTunnel(int socksPort, std::string_view resolver, std::chrono::milliseconds within,
                  const std::function<bool()>& cancelled = {});

}  // namespace nuo::vpn
