/*
 * Computes the tunnel's next state from the present state, an event and a context, and derives
 * from a state what is shown and what is blocked. Nothing here stores the state or reads a clock:
 * the time, the retry delays and the kill-switch choice come in with the context. An event that
 * does not fit the present state gives nullopt. A connect runs from Connecting to Connected; a
 * loss may lead to Held, and a due retry leads back to Connecting. A disconnect passes through
 * Disconnecting until the teardown is reported.
 */
#include "vpn/tunnel_state.h"

#include "common/overloaded.h"

namespace nuo::vpn {
namespace {

using Next = std::optional<TunnelState>;

// Whether the state holds a block after a drop (a connecting state that started behind one too).
bool heldBlock(const TunnelState& s) {
    if (auto* c = std::get_if<state::Connecting>(&s)) return c->block;
    if (auto* h = std::get_if<state::Held>(&s)) return h->block;
    if (auto* f = std::get_if<state::Failed>(&s)) return f->block;
    // The remaining states carry no block flag; for Connected, blocksTraffic reads the kill-switch
    // choice instead.
    return false;
}

// Ignored while connected or while a user's own connect (attempt 0) is under way; every other
// state gives a fresh start.
Next onConnect(const TunnelState& s) {
    if (std::holds_alternative<state::Connected>(s)) return std::nullopt;
    if (auto* c = std::get_if<state::Connecting>(&s); c && c->attempt == 0) return std::nullopt;
    // The user's connect takes over from an automatic reconnect, behind a block that is held.
    return state::Connecting{.phase = ConnectPhase::starting, .attempt = 0, .triesLeft = 0, .block = heldBlock(s),
                             .error = ""};
}

Next onAttemptFailed(const state::Connecting& c, std::string message, const TransitionContext& ctx) {
    // With the kill switch on the block went in when the connect began; a failure keeps it, as a
    // drop does, until the user disconnects or turns it off.
    const bool block = c.block || ctx.killSwitch;
    // Attempt 0 is the user's own connect: its failure is final, even when retry delays are
    // configured.
    if (c.attempt == 0) return state::Failed{std::move(message), block};
    const auto n = static_cast<size_t>(c.attempt);
    // Index 0 was the wait before attempt 1, so after attempt n the next wait is entry n. With
    // three delays, a failed attempt 1 waits for entry 1 with 2 tries left; a failed attempt 3
    // finds no entry 3 and gives up.
    if (n < ctx.reconnectDelays.size()) {
        return state::Held{.cause = std::move(message),
                           .triesLeft = static_cast<int>(ctx.reconnectDelays.size() - n),
                           .retryAt = ctx.now + ctx.reconnectDelays[n],
                           .block = block};
    }
    // Given up; a held block stays until the user disconnects or turns the kill switch off.
    return state::Failed{"Reconnect failed: " + message, block};
}

Next onLost(std::string message, const TransitionContext& ctx) {
    // With the kill switch on, its rules stay: the moment the tunnel is gone is the moment they
    // exist for.
    if (ctx.autoReconnect && !ctx.reconnectDelays.empty()) {
        // The full count is still ahead: with three delays triesLeft is 3, and RetryDue turns that
        // into attempt 1. The block comes from the present kill-switch choice because Connected
        // has no flag of its own.
        return state::Held{.cause = std::move(message),
                           .triesLeft = static_cast<int>(ctx.reconnectDelays.size()),
                           .retryAt = ctx.now + ctx.reconnectDelays.front(),
                           .block = ctx.killSwitch};
    }
    return state::Failed{std::move(message), ctx.killSwitch};
}

// Works on a copy and returns it even when nothing changed, so this event yields a state and never
// nullopt. Turning the switch on does not add a block to a state that holds none.
Next onKillSwitchChanged(TunnelState s, bool on) {
    if (on) return s;  // the connected state's policy reads the choice; a held block stays as it is
    std::visit(Overloaded{[](state::Connecting& c) { c.block = false; }, [](state::Held& h) { h.block = false; },
                          [](state::Failed& f) { f.block = false; }, [](auto&) {}},
               s);
    return s;
}

}  // namespace

std::optional<TunnelState> nextState(const TunnelState& s, const TunnelEvent& ev, const TransitionContext& ctx) {
    return std::visit(
        Overloaded{
            [&](const event::Connect&) -> Next { return onConnect(s); },
            [&](const event::PhaseReached& e) -> Next {
                auto* c = std::get_if<state::Connecting>(&s);
                if (!c) return std::nullopt;
                // Copied whole so that the attempt number, tries left, block and error survive the
                // change of phase.
                state::Connecting next = *c;
                next.phase = e.phase;
                return next;
            },
            [&](const event::Up& e) -> Next {
                // An Up that arrives after a disconnect has begun must not bring the connection
                // back.
                if (!std::holds_alternative<state::Connecting>(s)) return std::nullopt;
                return state::Connected{e.now, e.warning};
            },
            [&](const event::AttemptFailed& e) -> Next {
                auto* c = std::get_if<state::Connecting>(&s);
                if (!c) return std::nullopt;
                return onAttemptFailed(*c, e.message, ctx);
            },
            [&](const event::Lost& e) -> Next {
                if (!std::holds_alternative<state::Connected>(s)) return std::nullopt;
                return onLost(e.message, ctx);
            },
            [&](const event::RetryDue&) -> Next {
                auto* h = std::get_if<state::Held>(&s);
                if (!h) return std::nullopt;
                const int total = static_cast<int>(ctx.reconnectDelays.size());
                // With three delays, 3 tries left gives attempt 1, 2 gives attempt 2 and 1 gives
                // attempt 3. This holds as long as the delay list keeps the length it had when the
                // Held state was made. The tries left include the attempt now starting.
                return state::Connecting{.phase = ConnectPhase::starting,
                                         .attempt = total - h->triesLeft + 1,
                                         .triesLeft = h->triesLeft,
                                         .block = h->block,
                                         .error = h->cause};
            },
            [&](const event::Disconnect&) -> Next {
                if (std::holds_alternative<state::Disconnected>(s)) return std::nullopt;
                // Carries the text shown so far through the teardown into Disconnected. For a
                // connected tunnel that text is its warning.
                return state::Disconnecting{figuresOf(s).error};
            },
            [&](const event::TornDown&) -> Next {
                auto* d = std::get_if<state::Disconnecting>(&s);
                // A teardown report counts only while disconnecting; if a new connect has taken
                // over, it is dropped.
                if (!d) return std::nullopt;
                return state::Disconnected{d->lastError};
            },
            [&](const event::KillSwitchChanged& e) -> Next { return onKillSwitchChanged(s, e.on); },
            [&](const event::BlockRestored& e) -> Next {
                if (!std::holds_alternative<state::Disconnected>(s)) return std::nullopt;
                // The block flag is set whatever the kill-switch choice in the context, so
                // blocksTraffic reports a block until a later event clears it or leaves the state.
                return state::Failed{e.message, true};
            },
        },
        ev);
}

StateFigures figuresOf(const TunnelState& s) {
    return std::visit(
        Overloaded{
            [](const state::Disconnected& d) { return StateFigures{kStateDisconnected, d.lastError, 0, false}; },
            [](const state::Connecting& c) {
                // Later attempts show as reconnecting, just as Held does, so the shown state stays
                // the same through waits and attempts.
                if (c.attempt == 0) return StateFigures{kStateConnecting, c.error, 0, c.block};
                return StateFigures{kStateReconnecting, c.error, c.triesLeft, c.block};
            },
            [](const state::Connected& c) { return StateFigures{kStateConnected, c.warning, 0, false}; },
            [](const state::Held& h) { return StateFigures{kStateReconnecting, h.cause, h.triesLeft, h.block}; },
            [](const state::Failed& f) { return StateFigures{kStateError, f.message, 0, f.block}; },
            [](const state::Disconnecting& d) { return StateFigures{kStateDisconnecting, d.lastError, 0, false}; },
        },
        s);
}

bool blocksTraffic(const TunnelState& s, bool killSwitch) {
    // With the kill switch on, from the moment the user asks to connect.
    if (auto* c = std::get_if<state::Connecting>(&s)) return c->block || killSwitch;
    if (std::holds_alternative<state::Connected>(s)) return killSwitch;
    // Held and Failed go by the flag they carry, not by the present choice: switching the kill
    // switch on after a failure without a block does not start one.
    return heldBlock(s);
}

bool tunnelActive(const TunnelState& s) {
    return std::holds_alternative<state::Connecting>(s) || std::holds_alternative<state::Connected>(s);
}

bool blocksIPv6(const TunnelState& s) {
    // Independent of the kill switch: IPv6 is blocked while connecting, connected or waiting for a
    // retry, even with no block held. Failed counts only with its block flag; Disconnected and
    // Disconnecting do not count.
    return tunnelActive(s) || std::holds_alternative<state::Held>(s) || heldBlock(s);
}

std::string describe(const TunnelState& s) {
    // Indexed by the numeric value of ConnectPhase, so the order must match the enum, and a new
    // phase needs its name here or the lookup runs past the end. A second attempt in the fourth
    // phase behind a block reads "Connecting(2, routes, block)".
    static constexpr const char* kPhases[] = {"starting", "programs", "adapter", "routes", "killSwitch", "check"};
    return std::visit(
        Overloaded{
            [](const state::Disconnected&) { return std::string("Disconnected"); },
            [](const state::Connecting& c) {
                return "Connecting(" + std::to_string(c.attempt) + ", " + kPhases[static_cast<int>(c.phase)] +
                       (c.block ? ", block)" : ")");
            },
            [](const state::Connected&) { return std::string("Connected"); },
            [](const state::Held& h) {
                return "Held(" + std::to_string(h.triesLeft) + (h.block ? ", block)" : ")");
            },
            [](const state::Failed& f) { return std::string(f.block ? "Failed(block)" : "Failed"); },
            [](const state::Disconnecting&) { return std::string("Disconnecting"); },
        },
        s);
}

}  // namespace nuo::vpn
