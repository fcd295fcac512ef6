#pragma once
// The tunnel's state as one value, and the one function that moves it.
//
//                 connect                      up
//   Disconnected ─────────► Connecting(0) ─────────────► Connected ◄──────────┐
//        ▲                    │  failed                  │ lost              │ up
//        │                    ▼                          ▼                   │
//        │                  Failed ◄──── last try ──── Held(retry due) ──► Connecting(n)
//        │                    ▲          failed                    retry due │
//        │                    └───────── lost, no reconnect ─────────────────┘ failed: Held
//        │ done
//   Disconnecting ◄── disconnect (from any state but Disconnected)
//
// A block is held (the kill switch's rules stay while no tunnel carries traffic) when a
// connection with the kill switch on is lost; it goes with a Disconnect, the kill switch turned
// off, or a connection that comes up. Connecting, Held and Failed carry whether one is held.
// The status the page sees ("connecting", "reconnecting", "error", ...) is read off the state.
// The manager keeps the state on one thread (tunnel_loop.h), and every event reaches it there.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vpn/clock.h"
#include "vpn/types.h"

namespace nuo::vpn {

// The steps of a connect, in order; the policy changes at `killSwitch`; `check` waits for the
// proof that the server forwards, asked for since Xray's port opened.
enum class ConnectPhase : uint8_t { starting, programs, adapter, routes, killSwitch, check };

namespace state {
struct Disconnected {
    std::string lastError;  // what the last connection ended with, kept for the status
    bool operator==(const Disconnected&) const = default;
};
struct Connecting {
    ConnectPhase phase = ConnectPhase::starting;
    int attempt = 0;     // 0: the user's connect; n: the n-th automatic reconnect
    int triesLeft = 0;   // automatic attempts still to come, this one included
    bool block = false;  // a held block stays in force meanwhile
    std::string error;   // shown meanwhile: the drop's or the last failed try's message
    bool operator==(const Connecting&) const = default;
};
struct Connected {
    Clock::TimePoint since{};
    std::string warning;  // e.g. the kill switch could not be switched on
    bool operator==(const Connected&) const = default;
};
struct Held {  // lost; the next automatic attempt is due at `retryAt`
    std::string cause;
    int triesLeft = 0;
    Clock::TimePoint retryAt{};
    bool block = false;
    bool operator==(const Held&) const = default;
};
struct Failed {
    std::string message;
    bool block = false;
    bool operator==(const Failed&) const = default;
};
struct Disconnecting {
    std::string lastError;
    bool operator==(const Disconnecting&) const = default;
};
}  // namespace state

using TunnelState = std::variant<state::Disconnected, state::Connecting, state::Connected, state::Held, state::Failed,
                                 state::Disconnecting>;

// What can happen to the tunnel.
namespace event {
struct Connect {};  // the user's connect
struct PhaseReached {
    ConnectPhase phase;
};
struct Up {
    Clock::TimePoint now;
    std::string warning;
};
struct AttemptFailed {
    std::string message;
};
struct Lost {  // a program ended, or the network moved out from under the tunnel
    std::string message;
};
struct RetryDue {};
struct Disconnect {};
struct TornDown {};  // the Disconnect's clean-up has finished
struct KillSwitchChanged {
    bool on;
};
struct BlockRestored {  // a block the tunnel service held when it ended is found again at its start
    std::string message;
};
}  // namespace event

using TunnelEvent = std::variant<event::Connect, event::PhaseReached, event::Up, event::AttemptFailed, event::Lost,
                                 event::RetryDue, event::Disconnect, event::TornDown, event::KillSwitchChanged,
                                 event::BlockRestored>;

// The choices and the clock a transition reads.
struct TransitionContext {
    bool killSwitch = false;
    bool autoReconnect = true;
    std::span<const Clock::Duration> reconnectDelays;
    Clock::TimePoint now{};
};

// The state after `ev`, or none when `ev` does not apply in `s` (a connect while connected, a
// retry that is not due, ...): then nothing changes.
std::optional<TunnelState> nextState(const TunnelState& s, const TunnelEvent& ev, const TransitionContext& ctx);

// The status texts and the two reconnect figures of a state.
struct StateFigures {
    std::string_view text;
    std::string error;
    int reconnectTriesLeft = 0;
    bool blocked = false;
};
StateFigures figuresOf(const TunnelState& s);

// Whether the firewall's block is in force in this state with this kill-switch choice.
bool blocksTraffic(const TunnelState& s, bool killSwitch);
// Whether a tunnel is being made or runs (the programs' permits belong to it).
bool tunnelActive(const TunnelState& s);
// Whether IPv6 is kept on the machine: while a tunnel is being made, runs or is awaited after a
// drop, and while a block is held.
bool blocksIPv6(const TunnelState& s);
// Short name of the state's kind, for logs and test failures: "Connecting(2, routes, block)".
std::string describe(const TunnelState& s);

}  // namespace nuo::vpn
