#pragma once
// Waiting with back-off and the local port utilities of the tunnel programs.
#include <chrono>
#include <functional>

#include "common/error.h"
#include "vpn/clock.h"

namespace nuo::vpn {

using Millis = std::chrono::milliseconds;

// Runs `check` at once and then after each sleep until it answers true (true) or the time is up
// (false). The interval doubles after every second sleep, up to `maxInterval`. A sleep that ends
// past the deadline is never followed by another check; a timeout of zero or less runs none.
bool pollWithBackoff(const std::function<bool()>& check, Clock::Duration timeout, Clock::Duration initialInterval,
                     Clock::Duration maxInterval, Clock& clock = systemClock());

// The lowest port of [first, last] that a TCP listener can bind on 127.0.0.1.
// Error: "no free port in range <first>-<last>".
Result<int> findFreePort(int first, int last);

// True when a TCP connection to 127.0.0.1:port is established within `connectTimeout`.
bool canConnectLocal(int port, Millis connectTimeout);

// What a wait for a port does before each attempt to connect to it.
enum class PortGate {
    connect,  // attempt now
    skip,     // not yet: wait for the next round without connecting
    stop,     // end the wait at once with true; the caller tells this from a connection made
};

// Polls (25 ms up to 500 ms) until a TCP connection to 127.0.0.1:port succeeds (50 ms connect
// timeout). `gate`, when set, is asked before each attempt.
bool waitForPort(int port, Clock::Duration timeout, const std::function<PortGate()>& gate = {},
                 Clock& clock = systemClock());

}  // namespace nuo::vpn
