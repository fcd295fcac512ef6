#pragma once
// The headless host: the binding over JSON lines, requests on one stream, answers and events on
// another. Tests, scripts and support drive the whole back end through it.
#include <cstdio>
#include <istream>

#include "app/app.h"

namespace nuo::app {

// Runs start-up (on a thread of its own), answers every request line of `in` until its end,
// waits for the calls in flight, runs shutdown, and returns the exit code (0).
int runHeadless(App& app, std::istream& in, std::FILE* out);

}  // namespace nuo::app
