/*
 * Seals and opens the token with a key that key() takes from the in-memory copy or from the key
 * file. Only protect lets key() create the file, so opening a stored token never produces a new
 * key that could not match it. After createKey the key is read back from the file instead of being
 * passed along, so processes that race to create it all end up with the one that was published.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/random.h"
#include "config/base64.h"
#include "config/file_io.h"
#include "config/linux/fd_io.h"
#include "config/linux/key_file_protection.h"
#include "platform/crypto.h"

namespace nuo::config {

namespace {

Error errnoError(const std::string& what, const std::filesystem::path& path, int code) {
    return Error(what + " " + path.string() + ": " + std::generic_category().message(code));
}

Result<std::string> readKey(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    fileio::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fail(errnoError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat", path, errno));
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(crypto::kKeySize)) {
        return fail("token key " + path.string() + " is not a 32-byte file");
    }
    std::string key(crypto::kKeySize, '\0');
    const ssize_t n = fileio::readUpTo(fd.get(), key.data(), key.size());
    if (n < 0) return fail(errnoError("read", path, errno));
    // The file may shrink between fstat and the read. A short read sets no errno, so EIO stands in
    // for it.
    if (static_cast<std::size_t>(n) != key.size()) return fail(errnoError("read", path, EIO));
    return key;
}

// Publishes a fresh key under path unless one is there already: the key is written to a private
// temporary file and hard-linked into place, so nobody ever reads half a key and a key that
// another process made first is never replaced.
Error createKey(const std::filesystem::path& path) {
    if (Error err = fileio::makeDirs(path.parent_path())) return err;
    std::string key(crypto::kKeySize, '\0');
    if (!randomBytes(key.data(), key.size())) return Error("the system's random source failed");
    std::filesystem::path tmp = path;
    tmp += ".tmp." + newUUIDv4();
    Error err;
    {
        // O_EXCL fails if the temporary name exists, and the mode keeps the file to its owner from
        // the moment it is created.
        fileio::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) return errnoError("create", tmp, errno);
        // The bytes are flushed before the link below gives them their final name, so a crash
        // should not leave that name on an unwritten key.
        if (!fileio::writeAll(fd.get(), key) || ::fsync(fd.get()) != 0) {
            err = errnoError("write", tmp, errno);
        }
    }
    // EEXIST counts as success: the key already there stands and the caller reads that one.
    // Removing the temporary name afterwards leaves a linked key in place, since it has two names
    // by then.
    if (!err && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        err = errnoError("link", path, errno);
    ::unlink(tmp.c_str());
    return err;
}

}  // namespace

KeyFileProtection::KeyFileProtection(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

Result<std::string> KeyFileProtection::key(bool create) {
    {
        std::lock_guard lock(mu_);
        // Empty means not loaded yet, as readKey succeeds only with a full-length key.
        if (!key_.empty()) return key_;
    }
    if (keyFile_.empty()) return fail("no home directory for the token key");
    Result<std::string> loaded = readKey(keyFile_);
    // Any read failure leads here, not just a missing file. If a file of the wrong size is in the
    // way, createKey leaves it alone and the second read returns the error.
    if (!loaded && create) {
        if (Error err = createKey(keyFile_)) return fail(std::move(err));
        loaded = readKey(keyFile_);
    }
    if (!loaded) return loaded;
    // The lock is not held during file work. Two threads may both load the key, but each reads the
    // published file.
    std::lock_guard lock(mu_);
    key_ = *loaded;
    return loaded;
}

Result<std::string> KeyFileProtection::protect(std::string_view plain) {
    // An empty token stays empty and does not cause a key file to be made.
    if (plain.empty()) return std::string();
    Result<std::string> k = key(true);
    if (!k) return fail(wrap("protect token: ", k.error()));
    std::optional<std::string> sealed = crypto::aesGcmSeal(*k, plain);
    if (!sealed) return fail("protect token: AES-GCM seal failed");
    return base64Encode(*sealed);
}

Unprotected KeyFileProtection::unprotect(std::string_view stored) {
    if (stored.empty()) return {};
    std::optional<std::string> raw = base64Decode(stored);
    // Text that is not Base64 comes back unchanged and without an error, before any key is needed.
    if (!raw) return {std::string(stored), Error()};
    Result<std::string> k = key(false);
    if (!k) return {std::string(stored), wrap("unprotect token: ", k.error())};
    std::optional<std::string> plain = crypto::aesGcmOpen(*k, *raw);
    // From here, as when the key is unavailable, the caller gets the stored text together with the
    // error, so the two must be looked at together.
    if (!plain) return {std::string(stored), Error("unprotect token: message authentication failed")};
    return {std::move(*plain), Error()};
}

std::filesystem::path defaultTokenKeyPath() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A variable that is set but empty counts as unset.
    if (dataHome && *dataHome) return std::filesystem::path(dataHome) / "NUO VPN" / "token.key";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".local" / "share" / "NUO VPN" / "token.key";
    return {};
}

std::unique_ptr<TokenProtection> platformTokenProtection() {
    return std::make_unique<KeyFileProtection>(defaultTokenKeyPath());
}

}  // namespace nuo::config
