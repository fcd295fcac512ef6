#pragma once
// Publishes the traffic figures (common/traffic_record.h) in a file for the tunnel manager, which
// reads it once a second. A file by name is written whole to a temporary file beside it, then
// renamed over it, so a reader never sees half a record. A file handed over ("fd://N", from a
// tunnel service that lets us open nothing of its own) is rewritten in place: the figures only
// grow, so each record covers the one before, and the reader takes a record only when two reads
// agree. At most once a second, when the figures have moved.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "common/error.h"
#include "common/traffic_record.h"

namespace nuo::tun2socks {

class TrafficFile {
public:
    static constexpr std::chrono::seconds kPeriod{1};

    TrafficFile(asio::io_context& io, std::string path, std::function<TrafficRecord()> figures);
    // Writes the figures now (zeros at the start) and then every period.
    Error start();
    // Writes the last figures and stops.
    Error finish();

private:
    Error write();
    void schedule();

    std::string path_;
    int fd_ = -1;  // the file handed over, or -1
    std::function<TrafficRecord()> figures_;
    asio::steady_timer timer_;
    std::optional<TrafficRecord> written_;
};

}  // namespace nuo::tun2socks
