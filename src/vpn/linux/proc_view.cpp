#include "vpn/linux/proc_view.h"

#include <dirent.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>

namespace nuo::vpn::linuxsys {
namespace {

struct Ids {
    uid_t uid;
    gid_t gid;
};

// The real user and group ids of process `pid` from its status file, which anyone may read.
std::optional<Ids> idsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    for (std::string line; std::getline(in, line) && !(uid && gid);) {
        std::istringstream fields(line);
        std::string key;
        unsigned long id = 0;
        if (!(fields >> key >> id)) continue;
        if (key == "Uid:") uid = static_cast<uid_t>(id);
        if (key == "Gid:") gid = static_cast<gid_t>(id);
    }
    if (!uid || !gid) return std::nullopt;
    return Ids{*uid, *gid};
}

// This thread's file-system ids set to those of another process while it lives, then put back.
// Per thread (the system call, not glibc's process-wide set*id); without CAP_SETUID/CAP_SETGID
// the ids stay as they are. Leaving user id 0 also sets aside the rights to pass over file
// permissions, which is why it is only the second try.
class ReadingAs {
public:
    explicit ReadingAs(pid_t pid) {
        if (auto ids = idsOf(pid)) {
            oldGid_ = static_cast<gid_t>(setfsgid(ids->gid));
            oldUid_ = static_cast<uid_t>(setfsuid(ids->uid));
            changed_ = true;
        }
    }
    ~ReadingAs() {
        if (!changed_) return;
        (void)setfsuid(oldUid_);
        (void)setfsgid(oldGid_);
    }
    ReadingAs(const ReadingAs&) = delete;
    ReadingAs& operator=(const ReadingAs&) = delete;

private:
    bool changed_ = false;
    uid_t oldUid_ = 0;
    gid_t oldGid_ = 0;
};

// The link's target; none with errno set when it cannot be read.
std::optional<std::string> readLink(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

bool refused(int err) { return err == EACCES || err == EPERM; }

// The inodes of the "socket:[N]" links in `dirPath` added to `out`; the errno of a failure, also
// of a link we may not read (it might be the socket asked about), else 0.
int readSocketInodes(const std::string& dirPath, std::set<uint64_t>& out) {
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) return errno;
    int denied = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const auto target = readLink(dirPath + "/" + entry->d_name);
        if (!target) {
            if (refused(errno)) denied = errno;
            continue;  // else closed meanwhile
        }
        constexpr std::string_view kSocket = "socket:[";
        if (!target->starts_with(kSocket) || !target->ends_with(']')) continue;
        uint64_t inode = 0;
        const char* first = target->data() + kSocket.size();
        if (std::from_chars(first, target->data() + target->size() - 1, inode).ec == std::errc()) out.insert(inode);
    }
    closedir(dir);
    return denied;
}

// `read` (which answers the errno of its failure, 0 on success), and once more with the ids of
// process `pid` when that was refused.
int readAsNeeded(pid_t pid, const std::function<int()>& read) {
    const int err = read();
    if (!refused(err)) return err;
    ReadingAs as(pid);
    return read();
}

}  // namespace

std::string executableOf(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string path;
    (void)readAsNeeded(pid, [&] {
        auto target = readLink(link);
        path = target.value_or("");
        return target ? 0 : errno;
    });
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

std::optional<uid_t> realUserOf(pid_t pid) {
    auto ids = idsOf(pid);
    if (!ids) return std::nullopt;
    return ids->uid;
}

Result<std::set<uint64_t>> socketInodes(pid_t pid) {
    const std::string dirPath = "/proc/" + std::to_string(pid) + "/fd";
    std::set<uint64_t> out;
    const int err = readAsNeeded(pid, [&] {
        out.clear();
        return readSocketInodes(dirPath, out);
    });
    // A program that has ended holds no socket: whatever listens is another's.
    if (err == ENOENT) return std::set<uint64_t>();
    if (err != 0) return fail("read " + dirPath + ": " + std::strerror(err));
    return out;
}

}  // namespace nuo::vpn::linuxsys
