/*
 * Writes a record when the figures differ from the last one written, either over a descriptor or
 * by replacing a named file, as the path decided at construction. start() writes once and, if that
 * works, arms a timer that rearms itself after each tick; finish() cancels it and writes a last
 * time. `written_` changes on success alone, so a failed record is tried again at the next tick.
 */
#include "tun2socks/traffic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/linux/unique_fd.h"
#include "tun2socks/log.h"

namespace nuo::tun2socks {
namespace {

// Replaces the file at `path` with `content` through `path`.tmp and a rename.
Error replaceFile(const std::string& path, std::string_view content) {
    const std::string tmp = path + ".tmp";
    {
        // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, instead of
        // truncating the link's target.
        UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0) return Error("open " + tmp + ": " + std::strerror(errno));
        if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            return Error("write " + tmp + ": " + std::strerror(errno));
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return Error("rename " + tmp + ": " + std::strerror(errno));
    return {};
}

// The descriptor of "fd://N", or -1.
int handedOver(std::string_view path) {
    int fd = -1;
    if (!path.starts_with("fd://")) return -1;
    auto [end, ec] = std::from_chars(path.data() + 5, path.data() + path.size(), fd);
    return ec == std::errc{} && end == path.data() + path.size() ? fd : -1;
}

Error rewriteInPlace(int fd, std::string_view content) {
    if (pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
        return Error("write fd://" + std::to_string(fd) + ": " + std::strerror(errno));
    return {};
}

}  // namespace

TrafficFile::TrafficFile(asio::io_context& io, std::string path, std::function<TrafficRecord()> figures)
    : path_(std::move(path)), fd_(handedOver(path_)), figures_(std::move(figures)), timer_(io) {}

Error TrafficFile::start() {
    Error e = write();
    if (!e) schedule();
    return e;
}

Error TrafficFile::finish() {
    timer_.cancel();
    return write();
}

Error TrafficFile::write() {
    const TrafficRecord now = figures_();
    // Before the first write `written_` is empty and equals no record, so even zeros are written.
    if (written_ == now) return {};
    const std::string record = formatTrafficRecord(now);
    Error e = fd_ >= 0 ? rewriteInPlace(fd_, record) : replaceFile(path_, record);
    if (!e) written_ = now;
    return e;
}

void TrafficFile::schedule() {
    timer_.expires_after(kPeriod);
    timer_.async_wait([this](std::error_code ec) {
        // Cancelling ends the chain here, before `this` is touched.
        if (ec) return;
        if (Error e = write()) log(LogLevel::warn, [&] { return "traffic figures: " + e.text(); });
        schedule();
    });
}

}  // namespace nuo::tun2socks
