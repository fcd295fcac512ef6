// What the self-test reads off a Windows system.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

#include "app/app.h"
#include "app/selftest_checks.h"
#include "app/selftest.h"
#include "app/selftest_system.h"
#include "common/format.h"
#include "common/utf8.h"
#include "platform/dns_common.h"
#include "shell/windows/single_instance.h"
#include "shell/windows/webview2_loader.h"
#include "vpn/types.h"
#include "vpn/windows/real_syscalls.h"
#include "vpn/windows/windows_platform.h"

namespace nuo::app {
namespace {

namespace fs = std::filesystem;

// Returns the system's text for a code as UTF-8, without trailing line breaks and spaces. A code
// unknown to the system gives empty text.
std::string winErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
    // The system allocated this buffer, so it is freed with LocalFree, after its content has been
    // copied.
    if (text != nullptr) LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    // wchar_t holds UTF-16 units on Windows, so copying unit by unit keeps surrogate pairs intact.
    return utf8::fromUtf16(std::u16string(w.begin(), w.end()));
}

// The file's own version resource, "a.b.c.d".
Result<std::string> fileVersion(const fs::path& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return fail("no version resource");
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return fail("no version resource");
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    // info points into data and is not freed separately; it must be read before data is destroyed.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || info == nullptr)
        return fail("no version resource");
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

// Winsock counts its users within the process, so each successful start is paired with one
// cleanup. A failed start must not be cleaned up.
class Winsock {
public:
    Winsock() : started_(WSAStartup(MAKEWORD(2, 2), &data_) == 0) {}
    ~Winsock() {
        if (started_) WSACleanup();
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;

private:
    WSADATA data_{};
    bool started_;
};

// Owns one socket and closes it on every way out of a probe, the early error returns included.
class Socket {
public:
    explicit Socket(SOCKET s) : s_(s) {}
    ~Socket() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return s_; }

private:
    SOCKET s_;
};

// Windows calls differ in how they report failure: CreateToolhelp32Snapshot gives
// INVALID_HANDLE_VALUE, OpenMutexW gives null. Both count as empty here.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

// Winsock error codes share the system's message table, so winErrorText can describe them.
ProbeOutcome wsaFailure(int code) { return {code, winErrorText(static_cast<DWORD>(code))}; }

std::wstring lower(std::wstring s) {
    std::ranges::transform(s, s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return s;
}

class WindowsSelftestSystem final : public SelftestSystem {
public:
    // The version comes from the file's resource, so the program is not started and the user to
    // run it as plays no part.
    Result<std::string> programVersion(const fs::path& program, std::optional<vpn::ProgramUser>) override {
        return fileVersion(program);
    }

    Result<std::string> webRuntime() override {
        auto dll = shell::findWebView2Runtime();
        if (!dll) return fail(shell::kMissingRuntimeError);
        auto version = fileVersion(*dll);
        // A missing runtime is a failure, but an unreadable version is not: the runtime was found,
        // and just the text says so.
        return "WebView2 " + (version ? *version : std::string("(version unknown)"));
    }

    Result<AdapterView> adapter(std::string_view name) override {
        ULONG size = 16 * 1024;
        std::vector<unsigned char> buf;
        ULONG st = ERROR_BUFFER_OVERFLOW;
        // After an overflow size holds the needed length, so the next round fits unless the list
        // has grown again meanwhile.
        for (int attempt = 0; attempt < 3 && st == ERROR_BUFFER_OVERFLOW; ++attempt) {
            buf.resize(size);
            // Friendly names are not skipped, since the search below goes by them. AF_INET limits
            // the unicast addresses to IPv4, which the cast to sockaddr_in relies on.
            st = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
        }
        if (st != NO_ERROR) return fail("GetAdaptersAddresses failed: 0x" + hexLower(st));
        for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
            const std::wstring friendly = a->FriendlyName ? a->FriendlyName : L"";
            // The name must match exactly, case included, and the first match is the answer.
            if (utf8::fromUtf16(std::u16string(friendly.begin(), friendly.end())) != name) continue;
            AdapterView v;
            v.mtu = a->Mtu;
            for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                char text[INET_ADDRSTRLEN] = {};
                auto* in = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
                inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
                v.addresses.push_back(std::string(text) + "/" + std::to_string(u->OnLinkPrefixLength));
            }
            for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
                if (d->Address.lpSockaddr->sa_family != AF_INET) continue;
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(d->Address.lpSockaddr)->sin_addr, text, sizeof text);
                v.dns.emplace_back(text);
            }
            return v;
        }
        return fail("no adapter named " + std::string(name));
    }

    // Wintun's own.
    std::optional<uint32_t> expectedMtu() const override { return std::nullopt; }

    // Compares the filters the platform reports with the policy asked for. A failed listing is
    // returned as an error, so it cannot pass for "no differences".
    Result<std::vector<std::string>> killSwitchDifferences(vpn::Platform& platform,
                                                           const vpn::NetworkPolicy& asked) override {
        auto listed = platform.describeKillSwitch();
        if (!listed) return fail(listed.error());
        return wfpFilterDifferences(*listed, asked);
    }

    // Tries one TCP connection, through a given interface if asked. An empty outcome means
    // connected; otherwise it carries the Winsock code and its text.
    ProbeOutcome tcpConnect(const std::string& host, uint16_t port, uint32_t ifIndex,
                            std::chrono::milliseconds timeout) override {
        // Declared first so that its cleanup runs after the socket's destructor has closed the
        // socket.
        Winsock winsock;
        const platform::AddrInfoList to = platform::numericAddress(host, port, SOCK_STREAM);
        // Only numeric addresses are accepted, so the result does not depend on name resolution.
        if (!to) return {WSAEINVAL, "not an IP address: " + host};
        Socket s(socket(to->ai_family, SOCK_STREAM, IPPROTO_TCP));
        if (s.get() == INVALID_SOCKET) return wsaFailure(WSAGetLastError());
        // Index 0 leaves the choice of interface to the system. Otherwise index 5, for example, is
        // passed as 0x05000000 for IPv4 and as 5 for IPv6.
        if (ifIndex != 0) {
            // IPv4 takes the index in network order, IPv6 in host order.
            const DWORD index = to->ai_family == AF_INET ? htonl(ifIndex) : ifIndex;
            const int level = to->ai_family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
            const int option = to->ai_family == AF_INET ? IP_UNICAST_IF : IPV6_UNICAST_IF;
            if (setsockopt(s.get(), level, option, reinterpret_cast<const char*>(&index), sizeof index) != 0)
                return wsaFailure(WSAGetLastError());
        }
        // Without this, connect would block for the system's own time limit and timeout would have
        // no effect.
        u_long nonBlocking = 1;
        ioctlsocket(s.get(), FIONBIO, &nonBlocking);
        if (connect(s.get(), to->ai_addr, static_cast<int>(to->ai_addrlen)) == 0) return {};
        if (WSAGetLastError() != WSAEWOULDBLOCK) return wsaFailure(WSAGetLastError());
        // Winsock reports a completed connection in the write set and a failed one in the except
        // set, so both are watched; with the write set alone a refusal would look like a timeout.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s.get(), &writable);
        FD_SET(s.get(), &failed);
        // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
        timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
        const int r = select(0, nullptr, &writable, &failed, &tv);
        // A timeout sets no error code of its own, so one is supplied.
        if (r == 0) return wsaFailure(WSAETIMEDOUT);
        if (r < 0) return wsaFailure(WSAGetLastError());
        if (FD_ISSET(s.get(), &failed)) {
            int err = 0;
            int errLen = sizeof err;
            getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &errLen);
            // The fallback keeps a failed connection from being reported with code 0.
            return wsaFailure(err != 0 ? err : WSAECONNREFUSED);
        }
        return {};
    }

    // Looks for the program by file name alone, ignoring case; a process of the same name in
    // another directory counts too. If no snapshot can be taken, the answer is false.
    bool programRunning(const fs::path& program) override {
        Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snap) return false;
        const std::wstring wanted = lower(program.filename().wstring());
        PROCESSENTRY32W e{};
        // Process32FirstW fails unless the structure's size is set beforehand.
        e.dwSize = sizeof e;
        for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
            if (lower(e.szExeFile) == wanted) return true;
        }
        return false;
    }

    std::string errorText(uint32_t code) override { return winErrorText(code); }

    // The window program's tunnel would be ended under it.
    Error tunnelFree() override {
        // The named mutex exists while some process holds a handle to it, so being able to open it
        // shows the window program is running. The handle is closed on return and does not keep
        // the mutex alive.
        Handle running(OpenMutexW(SYNCHRONIZE, FALSE, shell::kSingleInstanceMutex));
        if (running) return Error("NUO VPN is running; quit it from the tray first");
        return {};
    }
};

}  // namespace

std::unique_ptr<SelftestSystem> newSelftestSystem() { return std::make_unique<WindowsSelftestSystem>(); }

// Builds a manager on the real Windows platform for the self-test. The platform is returned beside
// the manager and shared with it, so a caller can question the same object the manager works
// through.
SelftestTunnel newSelftestTunnel(std::function<void(std::string_view, const Error&)> onStep) {
    vpn::ManagerOptions mo;
    // Copied as UTF-8 bytes, so a program directory with characters outside the code page stays
    // correct.
    const std::u8string dir = exeDir().u8string();
    mo.baseDir.assign(dir.begin(), dir.end());
    mo.onConnectStep = std::move(onStep);
    // The self-test sets its own reconnect delays in place of the manager's defaults.
    mo.reconnectDelays = kSelftestReconnectDelays;
    SelftestTunnel t;
    t.platform = std::make_shared<vpn::WindowsPlatform>(vpn::win::realSystemCalls());
    t.manager = std::make_unique<vpn::Manager>(t.platform, mo);
    return t;
}

}  // namespace nuo::app
