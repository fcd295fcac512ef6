/*
 * Installs an update of the service's own package from an address the client names, after checking
 * it at every step. The address must be one the catalogue offers; the file is then downloaded into
 * a private directory, its detached signature verified, and its name, architecture and version
 * compared with this machine's. Only then does the package manager get it. The first failure ends
 * the run with an error text, and the directory is removed on every return. One install runs at a
 * time, and a cancel from another thread stops the download.
 */
#include "daemon/package_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/linux/ed25519_trust.h"

namespace nuo::daemon {

namespace {

// The update's directory, gone with whatever is in it however the update ends.
class UpdateDir {
public:
    static Result<UpdateDir> make(const std::filesystem::path& parent) {
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("cannot make a directory for the update: " + parent.string() + ": " + std::strerror(errno));
        // A directory someone else made or can enter could have the file changed between its
        // check and its install.
        struct stat st {};
        // lstat does not follow a symbolic link, so a link in the directory's place is refused
        // too. Any permission for group or others also fails: 0755 & 077 is 055, while 0700 leaves
        // 0.
        if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0)
            return fail("cannot make a directory for the update: " + parent.string() +
                        " is not a directory of this user's alone");
        std::string templ = (parent / "update-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so `templ` holds the real path
        // afterwards.
        if (::mkdtemp(templ.data()) == nullptr)  // 0700
            return fail("cannot make a directory for the update: " + templ + ": " + std::strerror(errno));
        return UpdateDir(std::filesystem::path(templ));
    }
    // The source is left with an empty path, so its destructor does not delete the directory now
    // owned here.
    UpdateDir(UpdateDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    UpdateDir& operator=(UpdateDir&&) = delete;
    ~UpdateDir() {
        if (path_.empty()) return;
        std::error_code ec;
        // The error code form does not throw on a failed removal, which a destructor must not do.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit UpdateDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// Only exact multiples use the larger unit, so the limit is never rounded: 1572864 gives "1536
// KiB", 1500 gives "1500 bytes".
std::string sizeText(std::uintmax_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

PackageUpdate::PackageUpdate(PackageUpdateOptions options) : opts_(std::move(options)) {}

// The flag is read only in download(): once the file is complete, a cancel does not interrupt the
// checks or the install.
void PackageUpdate::cancel() { cancelled_.store(true); }

void PackageUpdate::note(std::string_view text) const {
    if (opts_.log) opts_.log(text);
}

Error PackageUpdate::install(std::string_view url) {
    // The exchange tests and sets in one step, so of two simultaneous calls one gets through. The
    // refused one leaves the flag alone, as it belongs to the running install.
    if (busy_.exchange(true)) return Error("an update is already being installed");
    Error err = installChecked(std::string(url));
    busy_.store(false);
    return err;
}

Error PackageUpdate::installChecked(const std::string& url) {
    if (opts_.publicKey.size() != 32) return Error("this build has no key to check updates with");
    // The service installs only what the catalogue offers, whoever asks.
    auto offer = opts_.catalogue();
    if (!offer) return wrap("cannot read the update catalogue: ", offer.error());
    if (!*offer) return Error("no update is offered for this system");
    const auto& urls = (*offer)->DownloadURLs;
    // The whole text must match; a different spelling of the same address is refused.
    if (std::find(urls.begin(), urls.end(), url) == urls.end())
        return Error("the address is not the update the catalogue offers");

    // `dir` must live until the install has returned, because the package lies inside it.
    auto dir = UpdateDir::make(opts_.workDir);
    if (!dir) return dir.error();
    note("update " + (*offer)->Version + ": downloading " + url);
    auto deb = download(url, dir->path());
    if (!deb) return deb.error();
    auto signature = app::fetchDetachedSignature(*opts_.http, url);
    if (!signature) return wrap("the update has no signature: ", signature.error());
    // The signature is checked before checkPackage(), so dpkg-deb never parses a file the
    // publisher has not signed.
    if (!app::ed25519FileSignedBy(*deb, *signature, opts_.publicKey))
        return Error("the update's signature is not that of this program's publisher");
    if (Error err = checkPackage(*deb)) return err;

    // Called only when every check has passed and the install is about to start.
    if (opts_.beforeInstall) opts_.beforeInstall();
    note("update " + (*offer)->Version + ": installing the package");
    if (Error err = opts_.packages->install(*deb)) return wrap("cannot install the update: ", err);
    note("update " + (*offer)->Version + ": installed");
    return {};
}

Result<std::filesystem::path> PackageUpdate::download(const std::string& url, const std::filesystem::path& dir) {
    // apt takes a local package only by a name ending in .deb.
    const auto target = dir / "nuo-vpn-update.deb";
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write the update: " + target.string() + ": " + std::strerror(errno));
    std::uintmax_t received = 0;
    bool tooLarge = false;
    platform::HttpRequest req;
    req.url = url;
    req.onBody = [&](std::string_view piece) {
        received += piece.size();
        // Counted before the write, so the file never grows past the limit; exactly maxBytes is
        // still accepted.
        if (received > opts_.maxBytes) {
            tooLarge = true;
            return false;
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        return static_cast<bool>(out) && !cancelled_.load();
    };
    auto resp = opts_.http->send(req);
    // Closing flushes the last buffered bytes, so the signature check and dpkg see the whole file.
    // A failed flush shows in out.fail() below.
    out.close();
    // The reasons this function stopped for come first; otherwise the caller would read whatever
    // error the broken-off transfer left in `resp`.
    if (tooLarge) return fail("the update is larger than " + sizeText(opts_.maxBytes));
    if (cancelled_.load()) return fail(std::string("the update was cancelled: the tunnel service is stopping"));
    if (!resp) return fail(wrap("cannot download the update: ", resp.error()));
    if (resp->status != 200) return fail("cannot download the update: HTTP status " + std::to_string(resp->status));
    // A 200 status says nothing about the body, which can still break off after the headers.
    if (resp->bodyError) return fail(wrap("cannot download the update: ", resp->bodyError));
    if (out.fail()) return fail("cannot write the update: " + target.string());
    return target;
}

// A signature vouches for the file's bytes, not for its fitness here: another package, a build for
// another machine or an older release could be signed just as well.
Error PackageUpdate::checkPackage(const std::filesystem::path& deb) {
    auto fields = opts_.packages->fieldsOf(deb);
    if (!fields) return wrap("the update is not a package: ", fields.error());
    if (fields->package != kPackageName)
        return Error("the update is the package " + fields->package + ", not " + std::string(kPackageName));
    auto arch = opts_.packages->architecture();
    if (!arch) return wrap("cannot tell this machine's architecture: ", arch.error());
    // Debian marks packages that run on every architecture with "all".
    if (fields->architecture != *arch && fields->architecture != "all")
        return Error("the update is built for " + fields->architecture + ", this machine is " + *arch);
    auto installed = opts_.packages->installedVersion(kPackageName);
    if (!installed) return wrap("cannot tell the installed version: ", installed.error());
    // When dpkg does not have the package installed, the running program's own version is the one
    // to beat.
    const std::string current = installed->value_or(opts_.ownVersion);
    auto newer = opts_.packages->newer(fields->version, current);
    if (!newer) return wrap("the update's version " + fields->version + " cannot be compared: ", newer.error());
    // The order is strict, so the same version is refused as well as an older one: 3.0.0 does not
    // replace 3.0.0.
    if (!*newer)
        return Error("the update's version " + fields->version + " is not newer than the installed " + current);
    return {};
}

}  // namespace nuo::daemon
