// Windows side of the installer: "WIN_64" before "WIN_32", a private download directory, the
// Authenticode check pinned to the expected publisher, and the start with "/S".
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <array>

#include "app/build_settings.h"
#include "app/installer.h"
#include "common/random.h"

namespace nuo::app {

namespace {
// updatePlatformKeys returns a view of this array, so it needs static storage. findUpdate tries
// the keys in this order.
constexpr std::array<std::string_view, 2> kKeys{"WIN_64", "WIN_32"};

// Converts UTF-8 in two calls, the first measuring and the second filling. Empty text returns
// early because the API rejects a length of zero.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Turns a system error code into plain ASCII: line breaks and other characters become spaces and
// trailing ones are cut. If nothing remains, the number is used, as in "error 5".
std::string systemError(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string s;
    for (DWORD i = 0; i < n; ++i) s += (buf[i] < 0x80 && buf[i] != L'\r' && buf[i] != L'\n') ? static_cast<char>(buf[i]) : ' ';
    if (buf) LocalFree(buf);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (s.empty()) s = "error " + std::to_string(code);
    return s;
}

class AuthenticodeCheck final : public TrustCheck {
public:
    explicit AuthenticodeCheck(std::wstring signer) : signer_(std::move(signer)) {}

    bool trusted(const std::filesystem::path& file, const std::string&) override {
        std::wstring path = file.wstring();
        WINTRUST_FILE_INFO fi{};
        fi.cbStruct = sizeof fi;
        fi.pcwszFilePath = path.c_str();
        WINTRUST_DATA wd{};
        wd.cbStruct = sizeof wd;
        wd.dwUIChoice = WTD_UI_NONE;
        // Revocation is checked for the whole certificate chain, not just for the signer's
        // certificate.
        wd.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        wd.dwUnionChoice = WTD_CHOICE_FILE;
        wd.pFile = &fi;
        wd.dwStateAction = WTD_STATEACTION_VERIFY;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
        // The signer is looked at only after the signature itself has verified. It is read from
        // the state that WTD_STATEACTION_VERIFY left open, so this must come before the close
        // below.
        bool ok = status == ERROR_SUCCESS && signerMatches(wd.hWVTStateData);
        // The close releases that state and is needed after a failed verification too.
        wd.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
        return ok;
    }

private:
    // A valid signature of anyone else is not enough: the signer must be the expected publisher.
    bool signerMatches(HANDLE state) const {
        // Without an expected publisher nothing matches, so every file is refused.
        if (signer_.empty() || !state) return false;
        CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(state);
        if (!prov) return false;
        CRYPT_PROVIDER_SGNR* sgnr = WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0);
        if (!sgnr || sgnr->csCertChain == 0 || !sgnr->pasCertChain) return false;
        // Element 0 of the chain is the signer's own certificate; the issuers follow it.
        PCCERT_CONTEXT cert = sgnr->pasCertChain[0].pCert;
        if (!cert) return false;
        wchar_t name[512] = {};
        DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
        // n counts the terminating null, so 1 means an empty name. The comparison is exact,
        // including case.
        return n > 1 && signer_ == name;
    }

    std::wstring signer_;
};

}  // namespace

std::span<const std::string_view> updatePlatformKeys() { return kKeys; }
std::vector<std::string> installerArguments() { return {"/S"}; }
std::string_view installerFileName() { return "NUO-VPN-Setup.exe"; }

Result<std::filesystem::path> makePrivateDownloadDir() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("temporary directory: " + ec.message());
    // The user's own temporary directory is private to the user; a fresh name nobody could plant.
    for (int i = 0; i < 8; ++i) {
        auto dir = base / ("nuo-vpn-update-" + newUUIDv4());
        // The call fails when the name already exists, so success proves that this call made the
        // directory. Only a name clash is worth another try; other errors end the loop at once.
        if (CreateDirectoryW(dir.wstring().c_str(), nullptr)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return fail("create download directory: " + systemError(GetLastError()));
    }
    return fail("create download directory: no free name");
}

Error startInstaller(const std::filesystem::path& file, const std::vector<std::string>& args) {
    // The quotes keep a path with spaces in one piece. Arguments are appended unquoted, so each
    // must be free of spaces, as "/S" is. CreateProcessW may write to the command line, hence the
    // mutable buffer.
    std::wstring cmd = L"\"" + file.wstring() + L"\"";
    for (const auto& a : args) cmd += L" " + widen(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(file.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return wrap("failed to start installer: ", Error(systemError(GetLastError())));
    }
    // Closing the handles does not end the installer; it runs on by itself.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

// The HTTP client goes unused here, as the check works on the file through the system's trust
// functions.
std::unique_ptr<TrustCheck> newInstallerTrustCheck(std::shared_ptr<platform::HttpClient>) {
    return std::make_unique<AuthenticodeCheck>(widen(settings::kInstallerSigner));
}

}  // namespace nuo::app
