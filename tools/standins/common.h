#pragma once
// Shared bits of the test stand-in programs.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace standin {

struct Mode {
    std::string kind;  // the text before "=", e.g. "exit"
    long long ms = 0;  // the number after "=", if any
};

inline Mode modeFromEnv(const char* name) {
    const char* v = std::getenv(name);
    std::string s = v ? v : "";
    Mode m;
    auto eq = s.find('=');
    m.kind = s.substr(0, eq);
    if (eq != std::string::npos) m.ms = std::atoll(s.c_str() + eq + 1);
    return m;
}

inline long long nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
inline long long nowMs() { return nowNs() / 1000000; }

inline void markReady() {
    if (const char* f = std::getenv("NUO_STANDIN_READY")) std::ofstream(f, std::ios::app) << nowNs() << "\n";
}

[[noreturn]] inline void sleepForever() {
    while (true) pause();
}

}  // namespace standin
