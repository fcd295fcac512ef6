#pragma once
// The Windows system calls of the tunnel backend, one entry each, as a table of functions. The
// records hold exactly the fields the backend sets or reads; the real table (real_syscalls.cpp,
// Windows only) turns them into the system's own records, and tests hand in a recording table.
// Everything here is portable, so the backend's decisions also build and run on Linux.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vpn/windows/guid.h"

namespace nuo::vpn::win {

using Status = uint32_t;  // a Win32 error code or an HRESULT-style WFP status; 0 is success
inline constexpr Status kSuccess = 0;
inline constexpr Status kErrorNotFound = 1168;             // ERROR_NOT_FOUND
inline constexpr Status kErrorObjectAlreadyExists = 5010;  // ERROR_OBJECT_ALREADY_EXISTS
inline constexpr Status kErrorFileNotFound = 2;            // ERROR_FILE_NOT_FOUND

using RawHandle = void*;  // a HANDLE; null is none
using RouteChangeCallback = void (*)(void* context);  // what a route change notification calls
using IPv4 = std::array<uint8_t, 4>;  // network byte order, as in_addr holds it

// MIB_IPFORWARD_ROW2 for CreateIpForwardEntry2 / DeleteIpForwardEntry2: the record starts from
// InitializeIpForwardEntry's defaults; these fields are set (families AF_INET).
struct RouteRow {
    uint32_t interfaceIndex = 0;
    IPv4 destination{};
    uint8_t prefixLength = 0;
    IPv4 nextHop{};
    std::optional<uint32_t> metric;  // set on creation only
    bool operator==(const RouteRow&) const = default;
};

// One row of GetIpForwardTable2(AF_INET), as far as the gateway search reads it.
struct ForwardEntry {
    uint16_t destinationFamily = 0;  // DestinationPrefix.Prefix.si_family
    IPv4 destination{};
    uint8_t prefixLength = 0;
    uint16_t nextHopFamily = 0;  // NextHop.si_family
    IPv4 nextHop{};
    uint32_t interfaceIndex = 0;
    uint32_t metric = 0;
};
inline constexpr uint16_t kAfInet = 2;

// MIB_UNICASTIPADDRESS_ROW from InitializeUnicastIpAddressEntry's defaults. The create record
// also sets PrefixOrigin and SuffixOrigin manual (1) and both lifetimes infinite (0xFFFFFFFF).
struct UnicastAddressRow {
    uint32_t interfaceIndex = 0;
    IPv4 address{};
    uint8_t onLinkPrefixLength = 0;
    bool forCreate = false;
    bool operator==(const UnicastAddressRow&) const = default;
};

// One network interface (MIB_IF_ROW2) as the backend reads it.
struct InterfaceRow {
    uint32_t interfaceIndex = 0;
    uint64_t luid = 0;
    std::string alias;  // the friendly name, UTF-8
    bool operUp = false;  // OperStatus == IfOperStatusUp
    uint64_t inOctets = 0;
    uint64_t outOctets = 0;
};

// WFP records: FWPM_SESSION0, FWPM_SUBLAYER0, FWPM_FILTER0 with its conditions.
using EngineHandle = void*;
using AppIdBlob = void*;  // an FWP_BYTE_BLOB* made by FwpmGetAppIdFromFileName0

struct Session {
    std::u16string name;  // displayData.name; description null
    uint32_t flags = 0;   // FWPM_SESSION_FLAG_DYNAMIC
    bool operator==(const Session&) const = default;
};
inline constexpr uint32_t kSessionFlagDynamic = 1;  // FWPM_SESSION_FLAG_DYNAMIC; mingw lacks it

struct SubLayer {
    Guid key;
    std::u16string name;
    std::u16string description;
    uint32_t flags = 0;
    uint16_t weight = 0;
    bool operator==(const SubLayer&) const = default;
};

struct V4AddrMask {  // FWP_V4_ADDR_AND_MASK, both in host byte order
    uint32_t addr = 0;
    uint32_t mask = 0;
    bool operator==(const V4AddrMask&) const = default;
};
struct V6AddrMask {  // FWP_V6_ADDR_AND_MASK
    std::array<uint8_t, 16> addr{};
    uint8_t prefixLength = 0;
    bool operator==(const V6AddrMask&) const = default;
};
struct InterfaceLuid {  // FWP_UINT64 by pointer
    uint64_t value = 0;
    bool operator==(const InterfaceLuid&) const = default;
};
// FWP_UINT8, FWP_UINT16, FWP_UINT32 (addresses in host byte order), FWP_V4_ADDR_MASK,
// FWP_V6_ADDR_MASK, FWP_BYTE_BLOB_TYPE, FWP_UINT64.
using ConditionValue = std::variant<uint8_t, uint16_t, uint32_t, V4AddrMask, V6AddrMask, AppIdBlob, InterfaceLuid>;

struct FilterCondition {  // matchType FWP_MATCH_EQUAL
    Guid field;
    ConditionValue value;
    bool operator==(const FilterCondition&) const = default;
};

enum class Action { block, permit };  // FWP_ACTION_BLOCK, FWP_ACTION_PERMIT

// filterKey zero, description null, flags 0, no provider, weight FWP_UINT8, rawContext 0.
struct Filter {
    std::u16string name;
    Guid layer;
    Guid subLayer;
    uint8_t weight = 0;
    Action action = Action::permit;
    std::vector<FilterCondition> conditions;
    bool operator==(const Filter&) const = default;
};

// One process of a Toolhelp snapshot (PROCESSENTRY32W).
struct ProcessEntry {
    uint32_t processId = 0;
    std::u16string exeFile;
};

// One listening TCP socket of GetExtendedTcpTable(family, TCP_TABLE_OWNER_PID_LISTENER): a row of
// MIB_TCPTABLE_OWNER_PID (kAfInet) or MIB_TCP6TABLE_OWNER_PID (kAfInet6).
struct TcpListener {
    std::vector<uint8_t> address;  // network byte order: 4 bytes (IPv4) or 16 (IPv6)
    uint16_t port = 0;             // host byte order
    uint32_t owningPid = 0;
};
inline constexpr uint16_t kAfInet6 = 23;

// CreateProcessW: the window hidden (STARTF_USESHOWWINDOW, SW_HIDE), standard handles on the
// NUL device, only those inherited. The thread handle is closed at once.
struct ProcessRequest {
    std::u16string commandLine;
    std::u16string applicationName;   // full path; empty: taken from the command line
    std::u16string environmentBlock;  // "K=V\0...\0\0"; empty: ours
    std::u16string currentDirectory;  // empty: ours
    uint32_t creationFlags = 0;
};
inline constexpr uint32_t kCreateNoWindow = 0x08000000;            // CREATE_NO_WINDOW
inline constexpr uint32_t kCreateUnicodeEnvironment = 0x00000400;  // CREATE_UNICODE_ENVIRONMENT

// One filter of a sublayer as FwpmFilterEnum0 gives it, for diagnostics. An application-id
// condition holds no blob (null); the application's path, as the engine keeps it, is in appIds in
// the order of those conditions.
struct FilterEntry {
    uint64_t id = 0;
    Filter filter;
    std::vector<std::u16string> appIds;
};

struct SystemCalls {
    // iphlpapi.dll, loaded from the system directory.
    std::function<Status(std::vector<ForwardEntry>& rows)> getIpForwardTable2;  // frees the table itself
    std::function<Status(const RouteRow&)> createIpForwardEntry2;
    std::function<Status(const RouteRow&)> deleteIpForwardEntry2;
    std::function<Status(const UnicastAddressRow&)> createUnicastIpAddressEntry;
    std::function<Status(const UnicastAddressRow&)> deleteUnicastIpAddressEntry;
    // Address and mask as 32-bit values in network byte order; context and instance not kept.
    std::function<Status(uint32_t address, uint32_t mask, uint32_t ifIndex)> addIPAddress;
    std::function<Status(std::vector<InterfaceRow>& rows)> getIfTable2;  // frees the table itself
    std::function<Status(uint32_t ifIndex, InterfaceRow& row)> getIfEntry2;
    // NotifyRouteChange2(family, callback, context, initialNotification, &handle): the callback
    // gets the context on a system thread, one call at a time. The handle is null on failure.
    std::function<Status(uint16_t family, RouteChangeCallback callback, void* context, bool initialNotification,
                         RawHandle& out)>
        notifyRouteChange2;
    // CancelMibChangeNotify2: once it returns no callback of the handle runs any more. Never to be
    // called from that callback (Windows would deadlock).
    std::function<Status(RawHandle)> cancelMibChangeNotify2;
    // The listeners of one family (kAfInet, kAfInet6) with the process that owns each, added to
    // `rows`; frees the table itself.
    std::function<Status(uint16_t family, std::vector<TcpListener>& rows)> getExtendedTcpTable;
    // dnsapi.dll
    std::function<void()> dnsFlushResolverCache;

    // fwpuclnt.dll. engineOpen with no session opens a session that is not dynamic.
    std::function<Status(const std::optional<Session>& session, EngineHandle& out)> fwpmEngineOpen0;
    std::function<Status(EngineHandle)> fwpmEngineClose0;
    std::function<Status(EngineHandle)> fwpmTransactionBegin0;
    std::function<Status(EngineHandle)> fwpmTransactionCommit0;
    std::function<Status(EngineHandle)> fwpmTransactionAbort0;
    std::function<Status(EngineHandle, const SubLayer&)> fwpmSubLayerAdd0;
    std::function<Status(EngineHandle, const Guid& key)> fwpmSubLayerDeleteByKey0;
    std::function<Status(EngineHandle, const Filter&)> fwpmFilterAdd0;
    // The ids of the filters in a sublayer (FwpmFilterCreateEnumHandle0 / FwpmFilterEnum0).
    std::function<Status(EngineHandle, const Guid& subLayer, std::vector<uint64_t>& ids)> filtersInSubLayer;
    std::function<Status(EngineHandle, uint64_t id)> fwpmFilterDeleteById0;
    std::function<Status(const std::u16string& path, AppIdBlob& out)> fwpmGetAppIdFromFileName0;
    std::function<void(AppIdBlob)> fwpmFreeMemory0;

    // kernel32
    std::function<RawHandle()> createToolhelp32Snapshot;  // TH32CS_SNAPPROCESS; null on failure
    std::function<bool(RawHandle, ProcessEntry&)> process32FirstW;
    std::function<bool(RawHandle, ProcessEntry&)> process32NextW;
    std::function<uint32_t()> getCurrentProcessId;
    std::function<RawHandle(uint32_t pid)> openProcessTerminate;  // PROCESS_TERMINATE only
    std::function<bool(RawHandle, uint32_t exitCode)> terminateProcess;
    std::function<uint32_t(RawHandle)> getProcessId;  // GetProcessId; 0 on failure
    std::function<void(RawHandle)> waitForever;  // WaitForSingleObject(h, INFINITE)
    std::function<std::optional<uint32_t>(RawHandle)> getExitCodeProcess;
    std::function<void(RawHandle)> closeHandle;
    std::function<RawHandle(const ProcessRequest&)> createProcessW;  // the process handle; null on failure
    // CreateFileW for reading, shared read and write, OPEN_EXISTING; null on failure.
    std::function<RawHandle(const std::u16string& path)> createFileRead;
    std::function<Status()> getLastError;
    std::function<std::string(Status)> errorText;  // FormatMessageW, without the trailing line end
    std::function<std::u16string()> environmentBlock;  // GetEnvironmentStringsW, "K=V\0...\0\0"
    std::function<std::u16string()> systemDirectory;   // GetSystemDirectoryW
    std::function<void(uint32_t milliseconds)> sleep;

    // ---- diagnostics ----
    // The filters of a sublayer with their names, layers, weights, actions and conditions
    // (FwpmFilterCreateEnumHandle0 / FwpmFilterEnum0).
    std::function<Status(EngineHandle, const Guid& subLayer, std::vector<FilterEntry>& out)> describeFiltersInSubLayer;
};

}  // namespace nuo::vpn::win
