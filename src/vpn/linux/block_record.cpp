/*
 * Turns a held block into a small text file and back. Writing formats the record into a sibling
 * file and renames that over the old one; reading takes in a bounded amount and leaves the verdict
 * to the parser. Only a missing file gives nullopt, while an unreadable or malformed one comes
 * back as damaged, so callers can tell "no block" from "unknown block". The sibling's name is
 * fixed and no lock is taken, so writes to one path must not overlap.
 */
#include "vpn/linux/block_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/linux/unique_fd.h"
#include "vpn/new_file.h"
#include "vpn/policy.h"

namespace nuo::vpn::linuxsys {
namespace {

constexpr std::string_view kHeader = "nuo-vpn held block 1\n";
constexpr std::string_view kServerKey = "server ";
// A record is far shorter; a longer file is not one.
constexpr std::size_t kMaxRecordBytes = 256;

std::string errnoText(std::string_view what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

std::string formatBlockRecord(std::string_view server) {
    std::string out(kHeader);
    if (!server.empty()) {
        out += kServerKey;
        out += server;
        out += '\n';
    }
    return out;
}

HeldBlockRecord parseBlockRecord(std::string_view text) {
    const HeldBlockRecord damaged{.server = {}, .damaged = true};
    if (!text.starts_with(kHeader)) return damaged;
    text.remove_prefix(kHeader.size());
    // The header alone is a valid record: a block that lets no server through.
    if (text.empty()) return {};
    if (!text.starts_with(kServerKey) || !text.ends_with('\n')) return damaged;
    const std::string_view server = text.substr(kServerKey.size(), text.size() - kServerKey.size() - 1);
    // One line, and the address exactly as it is written back (no leading zeros, no spaces).
    const auto address = IpNetwork::parseIPv4Host(server);
    if (!address || address->text() != server) return damaged;
    return {.server = std::string(server), .damaged = false};
}

std::optional<HeldBlockRecord> readBlockRecord(const std::filesystem::path& path) {
    // With O_NOFOLLOW a symbolic link at the path fails to open with something other than ENOENT,
    // and so counts as damaged.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        return HeldBlockRecord{.server = {}, .damaged = true};
    }
    std::string text;
    char buf[kMaxRecordBytes + 1];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return HeldBlockRecord{.server = {}, .damaged = true};
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxRecordBytes) return HeldBlockRecord{.server = {}, .damaged = true};
    }
    return parseBlockRecord(text);
}

Error writeBlockRecord(const std::filesystem::path& path, std::string_view server) {
    std::filesystem::path fresh = path;
    fresh += ".new";
    // Left by a write that a crash cut short; the new file must not exist yet.
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return Error(errnoText("open", fresh, errno));
    if (Error e = writeNewFile(fresh, formatBlockRecord(server))) return e;
    if (std::rename(fresh.c_str(), path.c_str()) != 0) {
        // Saved first, since the unlink may overwrite errno.
        const int err = errno;
        ::unlink(fresh.c_str());
        return Error(errnoText("rename", path, err));
    }
    return {};
}

Error removeBlockRecord(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(errnoText("remove", path, errno));
    return {};
}

}  // namespace nuo::vpn::linuxsys
