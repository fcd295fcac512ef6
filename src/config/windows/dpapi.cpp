/*
 * Encrypts and decrypts short texts with the Windows data protection calls and carries the binary
 * result as Base64. Both directions wrap their input in a DATA_BLOB without copying it, copy the
 * output into a string and free the system's buffer through LocalBytes. A failed call is reported
 * with the text that lastError obtains.
 */
#include "config/windows/dpapi.h"

#include <windows.h>
// after windows.h, which defines its types
#include <dpapi.h>

#include <memory>

#include "config/base64.h"

namespace nuo::config {

namespace {

// The data protection calls allocate their output with LocalAlloc, so it has to be released with
// LocalFree, not delete.
struct LocalFreer {
    void operator()(BYTE* p) const noexcept { LocalFree(p); }
};
using LocalBytes = std::unique_ptr<BYTE, LocalFreer>;

// The system's text for the calling thread's last error, without its line end.
Error lastError() {
    // Read before any other system call, which could overwrite the code.
    const DWORD code = GetLastError();
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::unique_ptr<wchar_t, decltype([](wchar_t* p) { LocalFree(p); })> owned(buf);
    std::wstring text(n > 0 && buf ? buf : L"", n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return Error("winapi error #" + std::to_string(code));
    // The first conversion only measures the UTF-8 length; the second fills the buffer.
    const int len = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), len, nullptr,
                        nullptr);
    return Error(std::move(utf8));
}

// The result points into bytes, which must outlive it. The const_cast is needed because DATA_BLOB
// has no const form; both callers use it for input only.
DATA_BLOB blob(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

Result<std::string> DPAPIEncrypt(std::string_view plain) {
    if (plain.empty()) return std::string();
    DATA_BLOB in = blob(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        return fail(wrap("CryptProtectData: ", lastError()));
    }
    const LocalBytes owned(out.pbData);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(out.pbData), out.cbData));
}

Unprotected DPAPIDecrypt(std::string_view stored) {
    if (stored.empty()) return {};
    const std::optional<std::string> raw = base64Decode(stored);
    // Text that is not Base64 cannot have come from DPAPIEncrypt, so it is passed through as it
    // is.
    if (!raw) return {std::string(stored), Error()};
    DATA_BLOB in = blob(*raw);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        return {std::string(stored), wrap("CryptUnprotectData: ", lastError())};
    }
    const LocalBytes owned(out.pbData);
    return {std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), Error()};
}

}  // namespace nuo::config
