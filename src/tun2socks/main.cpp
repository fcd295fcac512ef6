// tun2socks for Linux: creates the TUN adapter named by -device (or takes the one handed over as a
// descriptor, from a tunnel service that runs it without privileges) and carries every IPv4 TCP
// connection and UDP datagram that enters it through the SOCKS5 server named by -proxy.
// SIGTERM or SIGINT ends it; the adapter goes with it. SIGUSR1 writes the counters as one JSON
// line to the file named by TUN2SOCKS_COUNTERS_FILE, if set (tests and diagnostics). -stats names
// the file where the traffic figures are kept for the tunnel manager.
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "tun2socks/engine.h"
#include "tun2socks/log.h"
#include "tun2socks/options.h"
#include "tun2socks/traffic_file.h"
#include "tun2socks/tun_device.h"

using namespace nuo::tun2socks;

namespace {

void onDumpSignal(asio::signal_set& signals, const Engine& engine) {
    signals.async_wait([&signals, &engine](std::error_code ec, int) {
        if (ec) return;
        if (const char* path = std::getenv("TUN2SOCKS_COUNTERS_FILE")) {
            std::ofstream(path, std::ios::trunc) << engine.snapshot().json() << "\n";
        }
        onDumpSignal(signals, engine);
    });
}

// Two descriptors per connection: the soft limit (often 1024) would cap us at ~500 connections.
void raiseDescriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        log(LogLevel::error, [&] { return options.error().text(); });
        std::fprintf(stderr, "%s\n", kUsage);
        return 2;
    }
    setLogLevel(options->logLevel);
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    auto tun = options->deviceFd >= 0 ? TunDevice::adopt(options->deviceFd) : TunDevice::create(options->device);
    if (!tun) {
        log(LogLevel::error, [&] { return tun.error().text(); });
        return 1;
    }
    asio::io_context io(1);
    asio::ip::tcp::endpoint proxy(asio::ip::make_address_v4(options->proxyHost), options->proxyPort);
    Engine engine(io, *tun, proxy);
    if (nuo::Error e = engine.start()) {
        log(LogLevel::error, [&] { return e.text(); });
        return 1;
    }
    std::unique_ptr<TrafficFile> traffic;
    if (!options->statsFile.empty()) {
        traffic = std::make_unique<TrafficFile>(io, options->statsFile, [&engine] {
            const Counters c = engine.snapshot();
            return nuo::TrafficRecord{c.bytesUp(), c.bytesDown()};
        });
        if (nuo::Error e = traffic->start()) {
            log(LogLevel::error, [&] { return "traffic figures: " + e.text(); });
            return 1;
        }
    }
    asio::signal_set stopSignals(io, SIGTERM, SIGINT);
    stopSignals.async_wait([&](std::error_code ec, int sig) {
        if (ec) return;
        log(LogLevel::info, [&] { return "signal " + std::to_string(sig) + ": stopping"; });
        engine.stop();
        if (traffic) (void)traffic->finish();
        io.stop();
    });
    asio::signal_set dumpSignals(io, SIGUSR1);
    onDumpSignal(dumpSignals, engine);
    log(LogLevel::info, [&] { return "adapter " + tun->name() + " up, proxy socks5://" + ipText(proxy.address().to_v4().to_uint(), proxy.port()); });
    io.run();
    log(LogLevel::info, [&] { return "ended: " + engine.snapshot().json(); });
    return 0;
}
