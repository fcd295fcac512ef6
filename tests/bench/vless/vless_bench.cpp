// Parsing 100,000 links and writing 100,000 Xray documents, per kind of link.
#include <benchmark/benchmark.h>

#include <string>

#include "config/vless.h"

namespace {

// The benchmarks pick a link by its index here, so the order must agree with the argument list
// below, and a new link needs a wider DenseRange.
const std::string kLinks[] = {
    "vless://5f2b0c4e-1d3a-4b6c-9e8f-0a1b2c3d4e5f@203.0.113.7:443?encryption=none&flow=xtls-rprx-vision"
    "&security=reality&sni=www.example.com&fp=chrome&pbk=Zx9kP0bLicKeyZx9kP0bLicKeyZx9kP0bLic&sid=6ba85179e30d4fc2"
    "&spx=%2F&type=tcp&headerType=none#NL-Amsterdam%201",
    "vless://5f2b0c4e-1d3a-4b6c-9e8f-0a1b2c3d4e5f@[2001:db8::5]:8443?security=tls&sni=cdn.example.net"
    "&type=ws&host=cdn.example.net&path=%2Fws%3Fed%3D2048&dns=1.1.1.1,8.8.8.8#My%20Server",
    "vless://5f2b0c4e-1d3a-4b6c-9e8f-0a1b2c3d4e5f@192.0.2.10:443",
};

void ParseLink(benchmark::State& state) {
    const std::string& link = kLinks[state.range(0)];
    for (auto _ : state) {
        auto cfg = nuo::config::ParseVlessLink(link);
        // Keeps the compiler from dropping a result that nothing reads.
        benchmark::DoNotOptimize(cfg);
    }
}

void WriteDocument(benchmark::State& state) {
    // Parsed once, ahead of the loop, so that only the writing is timed.
    const auto cfg = nuo::config::ParseVlessLink(kLinks[state.range(0)]).value();
    for (auto _ : state) {
        auto doc = cfg.ToXrayJSON(10808);
        benchmark::DoNotOptimize(doc);
    }
}

}  // namespace

// Arguments: 0 REALITY over TCP, 1 TLS over WebSocket with DNS, 2 no query.
BENCHMARK(ParseLink)->DenseRange(0, 2)->Iterations(100000)->Unit(benchmark::kMicrosecond);
// The iteration count is fixed instead of chosen by the library; the printed time is the mean for
// one document.
BENCHMARK(WriteDocument)->DenseRange(0, 2)->Iterations(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
