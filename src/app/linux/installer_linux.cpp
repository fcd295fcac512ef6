// Linux side of the installer: the "LINUX_64" catalogue entry, a private download directory,
// a detached Ed25519 signature, and the start with "--silent".
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/build_settings.h"
#include "app/installer.h"
#include "app/linux/ed25519_trust.h"
#include "common/format.h"

// Handed to posix_spawn, so the installer starts with this program's environment.
extern char** environ;

namespace nuo::app {

namespace {
constexpr std::array<std::string_view, 1> kKeys{"LINUX_64"};

// Closes the descriptor at whichever return leaves the scope; -1 means nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::span<const std::string_view> updatePlatformKeys() { return kKeys; }
std::vector<std::string> installerArguments() { return {"--silent"}; }
std::string_view installerFileName() { return "NUO-VPN-Setup"; }

// mkdtemp writes the chosen name over the six X's in templ itself, so the path returned is the
// directory that now exists.
Result<std::filesystem::path> makePrivateDownloadDir() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("temporary directory: " + ec.message());
    std::string templ = (base / "nuo-vpn-update-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return fail(std::string("create download directory: ") + std::strerror(errno));
    return std::filesystem::path(templ);  // mkdtemp makes it 0700
}

// The spawn needs execute permission, so the mode is set first; 0700 also shuts out other users.
// The error tells of a failed start, not of how the installer fares once it runs.
Error startInstaller(const std::filesystem::path& file, const std::vector<std::string>& args) {
    if (::chmod(file.c_str(), 0700) != 0) return wrap("failed to start installer: ", Error(std::strerror(errno)));
    std::vector<std::string> argvStore{file.string()};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    // These pointers lead into argvStore, so they are taken after its last insert: growth could
    // move the strings. The closing null ends the list for the new program.
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
    int rc = ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return wrap("failed to start installer: ", Error(std::strerror(rc)));
    return {};  // not waited for: the program ends a second later and the installer lives on
}

Ed25519TrustCheck::Ed25519TrustCheck(std::string publicKey, std::shared_ptr<platform::HttpClient> http)
    : key_(std::move(publicKey)), http_(std::move(http)) {}

// Refuses on a key of the wrong size, a missing client, a failed signature fetch or a failed
// verification; true comes solely from ed25519FileSignedBy.
bool Ed25519TrustCheck::trusted(const std::filesystem::path& file, const std::string& url) {
    if (key_.size() != 32 || !http_) return false;
    auto sig = fetchDetachedSignature(*http_, url);
    if (!sig) return false;
    return ed25519FileSignedBy(file, *sig, key_);
}

Result<std::string> fetchDetachedSignature(platform::HttpClient& http, const std::string& url) {
    std::string sig;
    platform::HttpRequest req;
    req.url = url + ".sig";
    // Returns false once more than 64 bytes have come: pieces of 40 and 30 make 70. The excess
    // stays in sig, so the size test after the request refuses it as well.
    req.onBody = [&](std::string_view piece) {
        sig.append(piece);
        return sig.size() <= 64;
    };
    auto resp = http.send(req);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail("HTTP status " + std::to_string(resp->status));
    if (resp->bodyError || sig.size() != 64) return fail(std::string("not a signature of 64 bytes"));
    return sig;
}

bool ed25519FileSignedBy(const std::filesystem::path& file, std::string_view signature, std::string_view publicKey) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    // An empty file is refused here, since mmap does not accept a length of 0.
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || st.st_size <= 0) return false;
    auto len = static_cast<std::size_t>(st.st_size);
    // Pure Ed25519 needs the whole message at once: map the file rather than read it into memory.
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (map == MAP_FAILED) return false;
    bool ok = false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL rejects a separate
    // digest for it.
    if (pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
        // 1 alone means a match; 0 is a wrong signature and a negative value another failure, so a
        // plain truth test would accept errors.
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              static_cast<const unsigned char*>(map), len) == 1;
    }
    // Both free functions accept null, so this path also serves a key or context that could not be
    // made.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    ::munmap(map, len);
    return ok;
}

// Text that does not decode ends as an empty key, which fails the 32-byte test in trusted(), so no
// update is accepted then.
std::string buildUpdateKey() {
    std::string key;
    if (!hexDecode(settings::kInstallerPublicKeyHex, key)) key.clear();
    return key;
}

std::unique_ptr<TrustCheck> newInstallerTrustCheck(std::shared_ptr<platform::HttpClient> http) {
    return std::make_unique<Ed25519TrustCheck>(buildUpdateKey(), std::move(http));
}

}  // namespace nuo::app
