/*
 * Fills the SystemCalls table with functions that call Windows, translating between the project's
 * plain records and the Windows structures. Functions of iphlpapi, fwpuclnt and dnsapi are looked
 * up at run time on first use, and where a call returns a Status a missing one yields
 * kProcNotFound; the process and file calls are linked directly. Lists are copied into the
 * caller's vectors before the system's memory is freed. Process handles, filter engine handles,
 * app id blobs and route notifications pass to the caller, who must give each back through its
 * matching table entry.
 */
#include "vpn/windows/real_syscalls.h"

#include <fwpmu.h>
#include <tlhelp32.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace nuo::vpn::win {
namespace {

constexpr Status kProcNotFound = ERROR_PROC_NOT_FOUND;

// The search is limited to System32, so a DLL of the same name beside the program or in the
// working directory is not picked up. The result is null on failure, and the module stays loaded
// for the life of the process.
HMODULE systemLibrary(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

// The static is set on the first call, under the language's thread-safe initialization. A failed
// load is remembered as null and not tried again; the two functions below work alike.
HMODULE iphlpapi() {
    static const HMODULE m = systemLibrary(L"iphlpapi.dll");
    return m;
}
HMODULE fwpuclnt() {
    static const HMODULE m = systemLibrary(L"fwpuclnt.dll");
    return m;
}
HMODULE dnsapi() {
    static const HMODULE m = systemLibrary(L"dnsapi.dll");
    return m;
}

// Looks up an export and gives it the type Fn. A null module gives null, so callers need one test
// for both a missing DLL and a missing function.
template <class Fn>
Fn* proc(HMODULE m, const char* name) {
    if (m == nullptr) return nullptr;
    return reinterpret_cast<Fn*>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}
// NUO_PROC(iphlpapi, GetIfTable2) declares a static pGetIfTable2, resolved once. The type comes
// from the SDK declaration through decltype, which is not evaluated and so needs no import of the
// function; a function without a declaration cannot use this macro.
#define NUO_PROC(lib, fn) static auto* const p##fn = proc<decltype(::fn)>(lib(), #fn)

// wchar_t has 16 bits on Windows, so the units match. The pointer is borrowed: it holds only while
// s lives and is not changed.
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
// The text must be non-null and end in a NUL.
std::u16string fromWide(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

GUID toGUID(const Guid& g) {
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4.data(), 8);
    return out;
}
// A bytewise comparison works because a GUID is 4 + 2 + 2 + 8 = 16 bytes with no padding between
// its fields.
bool sameGuid(const GUID& a, const Guid& b) {
    const GUID c = toGUID(b);
    return std::memcmp(&a, &c, sizeof a) == 0;
}

// IN_ADDR holds network order in memory, so a straight copy puts the first octet of the address in
// element 0.
IPv4 bytes(const IN_ADDR& a) {
    IPv4 out;
    std::memcpy(out.data(), &a, 4);
    return out;
}

InterfaceRow interfaceRow(const MIB_IF_ROW2& r) {
    InterfaceRow out;
    out.interfaceIndex = r.InterfaceIndex;
    out.luid = r.InterfaceLuid.Value;
    out.alias = utf8::fromUtf16(fromWide(r.Alias));
    out.operUp = r.OperStatus == IfOperStatusUp;
    out.inOctets = r.InOctets;
    out.outOctets = r.OutOctets;
    return out;
}

// What one FWPM_FILTER0 points to, kept alive until FwpmFilterAdd0 returns.
struct FilterRecord {
    FWPM_FILTER0 filter{};
    // This vector may move while it grows, so the filter gets its address only when the last
    // condition is in.
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    // Conditions hold pointers to elements of these containers. A deque leaves its elements in
    // place on push_back, where a growing vector would move them and leave earlier conditions
    // pointing at freed memory.
    std::deque<FWP_V4_ADDR_AND_MASK> v4;
    std::deque<FWP_V6_ADDR_AND_MASK> v6;
    std::deque<UINT64> u64;
};

// Builds the Windows form of f inside rec, which must be fresh, because conditions are appended.
// The name and any app id blob are borrowed from f, so f must outlive the use of rec.
void fill(FilterRecord& rec, const Filter& f) {
    FWPM_FILTER0& out = rec.filter;
    out.displayData.name = const_cast<wchar_t*>(wide(f.name));
    out.layerKey = toGUID(f.layer);
    out.subLayerKey = toGUID(f.subLayer);
    // With an 8-bit weight the engine takes the value as a weight range and picks the exact weight
    // inside it.
    out.weight.type = FWP_UINT8;
    out.weight.uint8 = f.weight;
    out.action.type = f.action == Action::block ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
    for (const FilterCondition& c : f.conditions) {
        FWPM_FILTER_CONDITION0 fc{};
        fc.fieldKey = toGUID(c.field);
        fc.matchType = FWP_MATCH_EQUAL;
        FWP_CONDITION_VALUE0& v = fc.conditionValue;
        // The engine reads the value union by its type tag, so each branch sets the tag together
        // with the member that belongs to it. The 8, 16 and 32-bit numbers sit in the union
        // itself; the other kinds are pointers.
        if (auto* u8 = std::get_if<uint8_t>(&c.value)) {
            v.type = FWP_UINT8, v.uint8 = *u8;
        } else if (auto* u16 = std::get_if<uint16_t>(&c.value)) {
            v.type = FWP_UINT16, v.uint16 = *u16;
        } else if (auto* u32 = std::get_if<uint32_t>(&c.value)) {
            v.type = FWP_UINT32, v.uint32 = *u32;
        } else if (auto* m4 = std::get_if<V4AddrMask>(&c.value)) {
            rec.v4.push_back({m4->addr, m4->mask});
            v.type = FWP_V4_ADDR_MASK, v.v4AddrMask = &rec.v4.back();
        } else if (auto* m6 = std::get_if<V6AddrMask>(&c.value)) {
            FWP_V6_ADDR_AND_MASK m{};
            std::memcpy(m.addr, m6->addr.data(), 16);
            m.prefixLength = m6->prefixLength;
            rec.v6.push_back(m);
            v.type = FWP_V6_ADDR_MASK, v.v6AddrMask = &rec.v6.back();
        } else if (auto* blob = std::get_if<AppIdBlob>(&c.value)) {
            // The blob is only lent to the filter; the caller still frees it, after the filter has
            // been added.
            v.type = FWP_BYTE_BLOB_TYPE, v.byteBlob = static_cast<FWP_BYTE_BLOB*>(*blob);
        } else if (auto* luid = std::get_if<InterfaceLuid>(&c.value)) {
            // Unlike the smaller integers, a 64-bit value is passed by pointer and needs storage
            // that outlives this loop.
            rec.u64.push_back(luid->value);
            v.type = FWP_UINT64, v.uint64 = &rec.u64.back();
        }
        rec.conditions.push_back(fc);
    }
    out.numFilterConditions = static_cast<UINT32>(rec.conditions.size());
    // Taken after the loop, when the vector no longer grows. A filter without conditions gets a
    // null pointer and a count of 0 and matches all traffic of its layer.
    out.filterCondition = rec.conditions.empty() ? nullptr : rec.conditions.data();
}

// Opens the filter engine of this machine. out is written only on success, so a caller's handle
// keeps its value after a failure.
Status engineOpen(const std::optional<Session>& session, EngineHandle& out) {
    NUO_PROC(fwpuclnt, FwpmEngineOpen0);
    if (!pFwpmEngineOpen0) return kProcNotFound;
    FWPM_SESSION0 s{};
    // Without a session the engine gets a null pointer and applies its defaults. The name is
    // borrowed from session, which lives through the call.
    if (session) {
        s.displayData.name = const_cast<wchar_t*>(wide(session->name));
        s.flags = session->flags;
    }
    HANDLE h = nullptr;
    const Status st = pFwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, session ? &s : nullptr, &h);
    if (st == kSuccess) out = h;
    return st;
}

// Walks the engine's filters and hands each one of the sublayer to `take`.
template <class Take>
Status forEachFilterInSubLayer(EngineHandle h, const Guid& subLayer, Take&& take) {
    NUO_PROC(fwpuclnt, FwpmFilterCreateEnumHandle0);
    NUO_PROC(fwpuclnt, FwpmFilterEnum0);
    NUO_PROC(fwpuclnt, FwpmFilterDestroyEnumHandle0);
    NUO_PROC(fwpuclnt, FwpmFreeMemory0);
    // All four functions are checked before the enumeration opens, so a missing one cannot leave
    // an open handle or a batch that nothing can free.
    if (!pFwpmFilterCreateEnumHandle0 || !pFwpmFilterEnum0 || !pFwpmFilterDestroyEnumHandle0 || !pFwpmFreeMemory0)
        return kProcNotFound;
    HANDLE en = nullptr;
    // The null template asks for every filter, so the choice by sublayer is made in the loop
    // below.
    if (Status st = pFwpmFilterCreateEnumHandle0(h, nullptr, &en)) return st;
    Status st = kSuccess;
    for (;;) {
        FWPM_FILTER0** entries = nullptr;
        UINT32 n = 0;
        // Each call returns the next batch of at most 64 filters in memory the engine allocates.
        // On failure the loop ends with st kept for the return, after the enumeration handle is
        // closed; filters taken from earlier batches stay taken.
        st = pFwpmFilterEnum0(h, en, 64, &entries, &n);
        if (st != kSuccess) break;
        for (UINT32 i = 0; i < n; ++i)
            if (sameGuid(entries[i]->subLayerKey, subLayer)) take(*entries[i]);
        // The batch is freed here, so take must copy what it wants to keep, including anything the
        // filter points to.
        if (entries != nullptr) pFwpmFreeMemory0(reinterpret_cast<void**>(&entries));
        // A short batch is the last one. With exactly 64 filters the second call returns none and
        // ends the loop; with 70 it returns 6.
        if (n < 64) break;
    }
    (void)pFwpmFilterDestroyEnumHandle0(h, en);
    return st;
}

// Only gathers ids, appending them to the vector, so that a caller can delete the filters once the
// enumeration is closed.
Status filtersInSubLayer(EngineHandle h, const Guid& subLayer, std::vector<uint64_t>& ids) {
    return forEachFilterInSubLayer(h, subLayer, [&](const FWPM_FILTER0& f) { ids.push_back(f.filterId); });
}

// ---- diagnostics ----
FilterEntry filterEntry(const FWPM_FILTER0& in) {
    // The reverse of fill, for display. Everything is copied, because the record and all it points
    // to are freed with its batch.
    FilterEntry e;
    e.id = in.filterId;
    Filter& f = e.filter;
    if (in.displayData.name != nullptr) f.name = fromWide(in.displayData.name);
    f.layer = Guid{in.layerKey.Data1, in.layerKey.Data2, in.layerKey.Data3, {}};
    std::memcpy(f.layer.data4.data(), in.layerKey.Data4, 8);
    f.subLayer = Guid{in.subLayerKey.Data1, in.subLayerKey.Data2, in.subLayerKey.Data3, {}};
    std::memcpy(f.subLayer.data4.data(), in.subLayerKey.Data4, 8);
    // A weight of another type leaves the entry's default in place.
    if (in.weight.type == FWP_UINT8) f.weight = in.weight.uint8;
    f.action = in.action.type == FWP_ACTION_BLOCK ? Action::block : Action::permit;
    for (UINT32 i = 0; i < in.numFilterConditions; ++i) {
        const FWPM_FILTER_CONDITION0& c = in.filterCondition[i];
        FilterCondition out;
        out.field = Guid{c.fieldKey.Data1, c.fieldKey.Data2, c.fieldKey.Data3, {}};
        std::memcpy(out.field.data4.data(), c.fieldKey.Data4, 8);
        const FWP_CONDITION_VALUE0& v = c.conditionValue;
        switch (v.type) {
            case FWP_UINT8: out.value = v.uint8; break;
            case FWP_UINT16: out.value = v.uint16; break;
            case FWP_UINT32: out.value = v.uint32; break;
            // fill writes 64-bit values only for interface LUIDs, so they are read back as such; a
            // null pointer becomes 0.
            case FWP_UINT64: out.value = InterfaceLuid{v.uint64 != nullptr ? *v.uint64 : 0}; break;
            case FWP_V4_ADDR_MASK:
                if (v.v4AddrMask != nullptr) out.value = V4AddrMask{v.v4AddrMask->addr, v.v4AddrMask->mask};
                break;
            case FWP_V6_ADDR_MASK:
                if (v.v6AddrMask != nullptr) {
                    V6AddrMask m;
                    std::memcpy(m.addr.data(), v.v6AddrMask->addr, 16);
                    m.prefixLength = v.v6AddrMask->prefixLength;
                    out.value = m;
                }
                break;
            case FWP_BYTE_BLOB_TYPE: {
                // The blob dies with the batch, so no pointer to it is kept. Its content goes to
                // appIds as text instead.
                out.value = AppIdBlob{nullptr};
                std::u16string path;
                if (v.byteBlob != nullptr && v.byteBlob->data != nullptr) {
                    // The size is in bytes, two for each UTF-16 unit: a blob of 10 bytes holding
                    // four letters and a NUL gives 5 units, and 4 once the NUL is stripped.
                    path.assign(reinterpret_cast<const char16_t*>(v.byteBlob->data), v.byteBlob->size / 2);
                    while (!path.empty() && path.back() == u'\0') path.pop_back();
                }
                // Pushed even when empty, so the n-th app id condition always belongs to the n-th
                // entry of appIds.
                e.appIds.push_back(std::move(path));
                break;
            }
            // A type not handled here still yields a condition, with value 0, so its field remains
            // visible in the listing.
            default: out.value = uint32_t{0}; break;
        }
        f.conditions.push_back(std::move(out));
    }
    return e;
}

Status describeFilters(EngineHandle h, const Guid& subLayer, std::vector<FilterEntry>& out) {
    return forEachFilterInSubLayer(h, subLayer, [&](const FWPM_FILTER0& f) { out.push_back(filterEntry(f)); });
}

// Starts a hidden child and returns its process handle, which the caller must close. On failure
// the result is null and the last error is that of the failing step, since the caller builds its
// message from it.
RawHandle createProcess(const ProcessRequest& r) {
    // Standard handles on NUL, and only that handle inherited: our own pipes (the headless host's
    // protocol streams) never reach the child.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return nullptr;
    SIZE_T size = 0;
    // This first call is expected to fail: it only reports the number of bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> listBuf(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        // CloseHandle may change the last error, so it is saved first and put back for the caller.
        const DWORD err = GetLastError();
        CloseHandle(nul);
        SetLastError(err);
        return nullptr;
    }
    // The list stores the address of nul and not its value, so the variable must stay in place
    // until the list is deleted.
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul, sizeof nul, nullptr, nullptr);
    STARTUPINFOEXW si{};
    // The size of the extended structure, which has to go with EXTENDED_STARTUPINFO_PRESENT below;
    // otherwise the attribute list is not taken up.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul;
    si.lpAttributeList = list;
    std::u16string cmd = r.commandLine;  // CreateProcessW may write into it
    PROCESS_INFORMATION pi{};
    // Handle inheritance must be on for the handle list to work; the list then narrows it to the
    // NUL handle. Empty strings in the request become null pointers, which make Windows use the
    // command line's program, our environment or our current directory.
    const BOOL ok = CreateProcessW(r.applicationName.empty() ? nullptr : wide(r.applicationName),
                                   reinterpret_cast<wchar_t*>(cmd.data()), nullptr, nullptr, TRUE,
                                   r.creationFlags | EXTENDED_STARTUPINFO_PRESENT,
                                   r.environmentBlock.empty() ? nullptr : const_cast<char16_t*>(r.environmentBlock.data()),
                                   r.currentDirectory.empty() ? nullptr : wide(r.currentDirectory), &si.StartupInfo, &pi);
    // Saved before the two cleanup calls, which run on success and failure alike. The child has
    // its own copy of the NUL handle by now.
    const DWORD err = GetLastError();
    DeleteProcThreadAttributeList(list);
    CloseHandle(nul);
    if (!ok) {
        SetLastError(err);
        return nullptr;
    }
    // Nothing uses the main thread's handle, and closing it does not affect the running thread.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// One step of a snapshot walk, with Process32FirstW or Process32NextW passed as step. False means
// the end of the list as well as a failure, and e is then unchanged.
bool processEntry(BOOL(WINAPI* step)(HANDLE, LPPROCESSENTRY32W), RawHandle snap, ProcessEntry& e) {
    PROCESSENTRY32W pe{};
    // The call fails unless the structure's size is set beforehand.
    pe.dwSize = sizeof pe;
    if (!step(snap, &pe)) return false;
    e.processId = pe.th32ProcessID;
    e.exeFile = fromWide(pe.szExeFile);
    return true;
}

// Serves the IPv4 and IPv6 rows, which share the port and process field names. The address fields
// differ, so the caller passes the bytes and their length, 4 or 16.
template <class Row>
TcpListener listenerOf(const Row& r, const void* address, size_t length) {
    TcpListener out;
    const auto* bytes = static_cast<const uint8_t*>(address);
    out.address.assign(bytes, bytes + length);
    // The low 16 bits hold the port in network order: port 443 is 0x01BB, reads as 0xBB01 on a
    // little-endian machine, and ntohs turns it back.
    out.port = ntohs(static_cast<u_short>(r.dwLocalPort));
    out.owningPid = r.dwOwningPid;
    return out;
}

// Appends the listeners of one address family to rows without clearing it, so portListener can
// gather both families in one vector.
Status tcpListeners(uint16_t family, std::vector<TcpListener>& rows) {
    NUO_PROC(iphlpapi, GetExtendedTcpTable);
    if (!pGetExtendedTcpTable) return kProcNotFound;
    // The table may grow between the size asked for and the read: a few tries.
    std::vector<unsigned char> buf;
    DWORD size = 0;
    Status st = ERROR_INSUFFICIENT_BUFFER;
    // The first pass has size 0 and a null buffer, and only learns the size; later passes read. If
    // the table outgrows the buffer on all five, the insufficient-buffer status is returned.
    for (int tries = 0; tries < 5 && st == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buf.resize(size);
        st = pGetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                  TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    // A system without an IPv6 stack has no IPv6 listener either.
    if (st == ERROR_NOT_SUPPORTED && family == AF_INET6) return kSuccess;
    if (st != NO_ERROR) return st;
    if (family == AF_INET) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            rows.push_back(listenerOf(table->table[i], &table->table[i].dwLocalAddr, 4));
    } else {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            rows.push_back(listenerOf(table->table[i], table->table[i].ucLocalAddr, 16));
    }
    return kSuccess;
}

bool toForwardRow(const RouteRow& in, MIB_IPFORWARD_ROW2& out) {
    NUO_PROC(iphlpapi, InitializeIpForwardEntry);
    if (!pInitializeIpForwardEntry) return false;
    // Must come before setRouteFields: it gives every field of the uninitialized row its default,
    // and would wipe out fields set earlier.
    pInitializeIpForwardEntry(&out);
    setRouteFields(in, out);
    return true;
}

bool toUnicastRow(const UnicastAddressRow& in, MIB_UNICASTIPADDRESS_ROW& out) {
    NUO_PROC(iphlpapi, InitializeUnicastIpAddressEntry);
    if (!pInitializeUnicastIpAddressEntry) return false;
    // The same order as for routes: defaults first, then our fields over them.
    pInitializeUnicastIpAddressEntry(&out);
    setAddressFields(in, out);
    return true;
}

// What NotifyRouteChange2 is handed as its context: the table's callback and context. The table's
// handle points to it; it goes once the notification is cancelled.
struct RouteNotification {
    RouteChangeCallback callback;
    void* context;
    HANDLE handle = nullptr;
};

// Windows calls this on a thread of its own, so the callback must be prepared to run beside the
// caller's code. The row and the kind of change are not passed on; the callback has to read the
// routes again if it needs them.
VOID NETIOAPI_API_ onRouteChange(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    auto* n = static_cast<RouteNotification*>(context);
    n->callback(n->context);
}

Status notifyRouteChange(uint16_t family, RouteChangeCallback callback, void* context, bool initial, RawHandle& out) {
    NUO_PROC(iphlpapi, NotifyRouteChange2);
    if (!pNotifyRouteChange2) return kProcNotFound;
    // The record is on the heap because Windows keeps its address after this function returns.
    // Callback and context are filled in before registration, since a notification may arrive
    // before the call below returns.
    auto n = std::make_unique<RouteNotification>(RouteNotification{callback, context});
    const Status st = pNotifyRouteChange2(family, onRouteChange, n.get(), initial ? TRUE : FALSE, &n->handle);
    if (st != kSuccess) return st;
    // From here the record belongs to the caller's handle. On the failure path above, the
    // unique_ptr frees it instead.
    out = n.release();
    return kSuccess;
}

// h is the RouteNotification made by notifyRouteChange, not a Windows handle, so it may be given
// back only here and never to closeHandle. Do not call this from inside the callback: the cancel
// waits for running callbacks and would deadlock.
Status cancelRouteChange(RawHandle h) {
    NUO_PROC(iphlpapi, CancelMibChangeNotify2);
    if (!pCancelMibChangeNotify2 || h == nullptr) return kProcNotFound;
    auto* n = static_cast<RouteNotification*>(h);
    const Status st = pCancelMibChangeNotify2(n->handle);
    // A notification that could not be cancelled may still call: its record stays.
    if (st == kSuccess) delete n;
    return st;
}

std::string errorText(Status code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the function stores a new buffer's address through the pointer, hence
    // the cast of &buf. IGNORE_INSERTS leaves placeholders such as %1 in the text, as there are no
    // arguments to fill them.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // A code the system has no text for still gives a usable message: 12345 becomes "winapi error
    // #12345".
    if (n == 0 || buf == nullptr) return "winapi error #" + std::to_string(code);
    // Copied before LocalFree releases the system's buffer. The line break that ends system
    // messages is cut off below, so the text can stand inside a longer one.
    std::u16string text(reinterpret_cast<const char16_t*>(buf), n);
    LocalFree(buf);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    return utf8::fromUtf16(text);
}

}  // namespace

// Writes only the fields a RouteRow carries, all for IPv4, and leaves the others alone; the row
// must already hold its defaults. The addresses are copied as bytes because both sides keep
// network order.
void setRouteFields(const RouteRow& in, MIB_IPFORWARD_ROW2& out) {
    out.InterfaceIndex = in.interfaceIndex;
    out.DestinationPrefix.Prefix.si_family = AF_INET;
    std::memcpy(&out.DestinationPrefix.Prefix.Ipv4.sin_addr, in.destination.data(), 4);
    out.DestinationPrefix.PrefixLength = in.prefixLength;
    out.NextHop.si_family = AF_INET;
    std::memcpy(&out.NextHop.Ipv4.sin_addr, in.nextHop.data(), 4);
    // Without a metric the value already in the row stands.
    if (in.metric) out.Metric = *in.metric;
}

// Fills a row for creating or deleting an IPv4 address. As with routes, fields not named here keep
// what the row held before.
void setAddressFields(const UnicastAddressRow& in, MIB_UNICASTIPADDRESS_ROW& out) {
    out.Address.si_family = AF_INET;
    std::memcpy(&out.Address.Ipv4.sin_addr, in.address.data(), 4);
    out.InterfaceIndex = in.interfaceIndex;
    out.OnLinkPrefixLength = in.onLinkPrefixLength;
    // Origin and lifetime describe a new address and are left at their defaults for a deletion.
    // The greatest 32-bit lifetime means that the address does not expire.
    if (in.forCreate) {
        out.PrefixOrigin = IpPrefixOriginManual;
        out.SuffixOrigin = IpSuffixOriginManual;
        out.ValidLifetime = 0xFFFFFFFF;
        out.PreferredLifetime = 0xFFFFFFFF;
    }
}

// Building the table loads no library and looks up no function; that happens on the first call of
// each entry. The entries capture nothing, so one table can serve many owners through the shared
// pointer.
std::shared_ptr<const SystemCalls> realSystemCalls() {
    auto s = std::make_shared<SystemCalls>();

    // Appends the IPv4 routes to rows and does not clear it.
    s->getIpForwardTable2 = [](std::vector<ForwardEntry>& rows) -> Status {
        NUO_PROC(iphlpapi, GetIpForwardTable2);
        NUO_PROC(iphlpapi, FreeMibTable);
        // The freeing function is checked before the table is requested, so a table is never
        // obtained that could not be released.
        if (!pGetIpForwardTable2 || !pFreeMibTable) return kProcNotFound;
        PMIB_IPFORWARD_TABLE2 table = nullptr;
        if (Status st = pGetIpForwardTable2(AF_INET, &table)) return st;
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const MIB_IPFORWARD_ROW2& r = table->Table[i];
            rows.push_back({r.DestinationPrefix.Prefix.si_family, bytes(r.DestinationPrefix.Prefix.Ipv4.sin_addr),
                            r.DestinationPrefix.PrefixLength, r.NextHop.si_family, bytes(r.NextHop.Ipv4.sin_addr),
                            r.InterfaceIndex, r.Metric});
        }
        pFreeMibTable(table);
        return kSuccess;
    };
    s->createIpForwardEntry2 = [](const RouteRow& r) -> Status {
        NUO_PROC(iphlpapi, CreateIpForwardEntry2);
        MIB_IPFORWARD_ROW2 row;
        // row starts uninitialized and is ready only when toForwardRow returns true; the order of
        // the tests keeps it from being used otherwise.
        if (!pCreateIpForwardEntry2 || !toForwardRow(r, row)) return kProcNotFound;
        return pCreateIpForwardEntry2(&row);
    };
    s->deleteIpForwardEntry2 = [](const RouteRow& r) -> Status {
        NUO_PROC(iphlpapi, DeleteIpForwardEntry2);
        MIB_IPFORWARD_ROW2 row;
        if (!pDeleteIpForwardEntry2 || !toForwardRow(r, row)) return kProcNotFound;
        // Windows finds the route by destination prefix, next hop and interface, so these must
        // equal the values it was created with.
        return pDeleteIpForwardEntry2(&row);
    };
    s->createUnicastIpAddressEntry = [](const UnicastAddressRow& r) -> Status {
        NUO_PROC(iphlpapi, CreateUnicastIpAddressEntry);
        MIB_UNICASTIPADDRESS_ROW row;
        if (!pCreateUnicastIpAddressEntry || !toUnicastRow(r, row)) return kProcNotFound;
        return pCreateUnicastIpAddressEntry(&row);
    };
    s->deleteUnicastIpAddressEntry = [](const UnicastAddressRow& r) -> Status {
        NUO_PROC(iphlpapi, DeleteUnicastIpAddressEntry);
        MIB_UNICASTIPADDRESS_ROW row;
        if (!pDeleteUnicastIpAddressEntry || !toUnicastRow(r, row)) return kProcNotFound;
        // The address and the interface pick out the entry to remove.
        return pDeleteUnicastIpAddressEntry(&row);
    };
    s->addIPAddress = [](uint32_t address, uint32_t mask, uint32_t ifIndex) -> Status {
        NUO_PROC(iphlpapi, AddIPAddress);
        if (!pAddIPAddress) return kProcNotFound;
        // AddIPAddress returns a context that DeleteIPAddress would need. It is dropped here, so
        // the address cannot be removed that way. The address and mask arguments are in network
        // order, as networkOrderValue gives them.
        ULONG context = 0, instance = 0;
        return pAddIPAddress(address, mask, ifIndex, &context, &instance);
    };
    s->getIfTable2 = [](std::vector<InterfaceRow>& rows) -> Status {
        NUO_PROC(iphlpapi, GetIfTable2);
        NUO_PROC(iphlpapi, FreeMibTable);
        if (!pGetIfTable2 || !pFreeMibTable) return kProcNotFound;
        PMIB_IF_TABLE2 table = nullptr;
        if (Status st = pGetIfTable2(&table)) return st;
        for (ULONG i = 0; i < table->NumEntries; ++i) rows.push_back(interfaceRow(table->Table[i]));
        pFreeMibTable(table);
        return kSuccess;
    };
    s->getIfEntry2 = [](uint32_t ifIndex, InterfaceRow& out) -> Status {
        NUO_PROC(iphlpapi, GetIfEntry2);
        if (!pGetIfEntry2) return kProcNotFound;
        // The zeroed row matters: Windows prefers a non-zero LUID to the index, so a stray value
        // there would select another interface.
        MIB_IF_ROW2 row{};
        row.InterfaceIndex = ifIndex;
        if (Status st = pGetIfEntry2(&row)) return st;
        out = interfaceRow(row);
        return kSuccess;
    };
    s->getExtendedTcpTable = tcpListeners;
    s->notifyRouteChange2 = notifyRouteChange;
    s->cancelMibChangeNotify2 = cancelRouteChange;
    s->dnsFlushResolverCache = [] {
        using FlushFn = BOOL WINAPI();  // exported by dnsapi.dll, declared by no header
        static auto* const flush = proc<FlushFn>(dnsapi(), "DnsFlushResolverCache");
        // Without the export the flush is skipped silently; the entry has no result in either
        // case.
        if (flush) flush();
    };

    s->fwpmEngineOpen0 = engineOpen;
    s->fwpmEngineClose0 = [](EngineHandle h) -> Status {
        NUO_PROC(fwpuclnt, FwpmEngineClose0);
        return pFwpmEngineClose0 ? pFwpmEngineClose0(h) : kProcNotFound;
    };
    s->fwpmTransactionBegin0 = [](EngineHandle h) -> Status {
        NUO_PROC(fwpuclnt, FwpmTransactionBegin0);
        // Flags of 0 ask for a read-write transaction. It stays open on this engine handle until
        // the commit or abort entry below is called.
        return pFwpmTransactionBegin0 ? pFwpmTransactionBegin0(h, 0) : kProcNotFound;
    };
    s->fwpmTransactionCommit0 = [](EngineHandle h) -> Status {
        NUO_PROC(fwpuclnt, FwpmTransactionCommit0);
        return pFwpmTransactionCommit0 ? pFwpmTransactionCommit0(h) : kProcNotFound;
    };
    s->fwpmTransactionAbort0 = [](EngineHandle h) -> Status {
        NUO_PROC(fwpuclnt, FwpmTransactionAbort0);
        return pFwpmTransactionAbort0 ? pFwpmTransactionAbort0(h) : kProcNotFound;
    };
    s->fwpmSubLayerAdd0 = [](EngineHandle h, const SubLayer& sl) -> Status {
        NUO_PROC(fwpuclnt, FwpmSubLayerAdd0);
        if (!pFwpmSubLayerAdd0) return kProcNotFound;
        FWPM_SUBLAYER0 rec{};
        rec.subLayerKey = toGUID(sl.key);
        // The Windows structure wants non-const pointers, so const is cast away. The strings
        // belong to sl and need to last only for this call.
        rec.displayData.name = const_cast<wchar_t*>(wide(sl.name));
        rec.displayData.description = const_cast<wchar_t*>(wide(sl.description));
        rec.flags = sl.flags;
        rec.weight = sl.weight;
        return pFwpmSubLayerAdd0(h, &rec, nullptr);
    };
    s->fwpmSubLayerDeleteByKey0 = [](EngineHandle h, const Guid& key) -> Status {
        NUO_PROC(fwpuclnt, FwpmSubLayerDeleteByKey0);
        if (!pFwpmSubLayerDeleteByKey0) return kProcNotFound;
        const GUID g = toGUID(key);
        return pFwpmSubLayerDeleteByKey0(h, &g);
    };
    s->fwpmFilterAdd0 = [](EngineHandle h, const Filter& f) -> Status {
        NUO_PROC(fwpuclnt, FwpmFilterAdd0);
        if (!pFwpmFilterAdd0) return kProcNotFound;
        // rec owns what the filter's conditions point to and lives until the add has returned,
        // when the engine has its own copy.
        FilterRecord rec;
        fill(rec, f);
        // The id given to the new filter is not passed on; filtersInSubLayer finds it again when
        // filters are to be deleted.
        UINT64 id = 0;
        return pFwpmFilterAdd0(h, &rec.filter, nullptr, &id);
    };
    s->filtersInSubLayer = filtersInSubLayer;
    s->fwpmFilterDeleteById0 = [](EngineHandle h, uint64_t id) -> Status {
        NUO_PROC(fwpuclnt, FwpmFilterDeleteById0);
        return pFwpmFilterDeleteById0 ? pFwpmFilterDeleteById0(h, id) : kProcNotFound;
    };
    s->fwpmGetAppIdFromFileName0 = [](const std::u16string& path, AppIdBlob& out) -> Status {
        NUO_PROC(fwpuclnt, FwpmGetAppIdFromFileName0);
        if (!pFwpmGetAppIdFromFileName0) return kProcNotFound;
        // Starts as null, so out is null too when the call fails without storing a blob. A blob
        // received here must go back through fwpmFreeMemory0, after the filters that use it have
        // been added.
        FWP_BYTE_BLOB* blob = nullptr;
        const Status st = pFwpmGetAppIdFromFileName0(wide(path), &blob);
        out = blob;
        return st;
    };
    s->fwpmFreeMemory0 = [](AppIdBlob blob) {
        NUO_PROC(fwpuclnt, FwpmFreeMemory0);
        // Only the local copy of the pointer is cleared by the call, so the caller must not use
        // its own copy afterwards.
        if (pFwpmFreeMemory0 && blob != nullptr) pFwpmFreeMemory0(&blob);
    };

    s->createToolhelp32Snapshot = []() -> RawHandle {
        HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        // The snapshot call reports failure as INVALID_HANDLE_VALUE, while OwnedHandle and its
        // users test for null, so the one is turned into the other.
        return h == INVALID_HANDLE_VALUE ? nullptr : h;
    };
    s->process32FirstW = [](RawHandle snap, ProcessEntry& e) { return processEntry(Process32FirstW, snap, e); };
    s->process32NextW = [](RawHandle snap, ProcessEntry& e) { return processEntry(Process32NextW, snap, e); };
    s->getCurrentProcessId = [] { return static_cast<uint32_t>(GetCurrentProcessId()); };
    // Asks for the right to terminate and nothing more; the handle cannot be used for waiting or
    // reading the exit code.
    s->openProcessTerminate = [](uint32_t pid) -> RawHandle { return OpenProcess(PROCESS_TERMINATE, FALSE, pid); };
    s->terminateProcess = [](RawHandle h, uint32_t code) { return TerminateProcess(h, code) != 0; };
    s->getProcessId = [](RawHandle h) { return static_cast<uint32_t>(GetProcessId(h)); };
    s->waitForever = [](RawHandle h) { WaitForSingleObject(h, INFINITE); };
    s->getExitCodeProcess = [](RawHandle h) -> std::optional<uint32_t> {
        DWORD code = 0;
        if (!GetExitCodeProcess(h, &code)) return std::nullopt;
        return static_cast<uint32_t>(code);
    };
    s->closeHandle = [](RawHandle h) { CloseHandle(h); };
    s->createProcessW = createProcess;
    s->createFileRead = [](const std::u16string& path) -> RawHandle {
        // Sharing for reading and writing lets the open succeed while others have the file or
        // device open, so a failure is less likely to come from sharing than from rights.
        HANDLE h = CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        return h == INVALID_HANDLE_VALUE ? nullptr : h;
    };
    // The last error belongs to the calling thread and is overwritten by later calls, so this must
    // be asked directly after the failure.
    s->getLastError = [] { return static_cast<Status>(GetLastError()); };
    s->errorText = errorText;
    // Copies our environment as entries that each end in a NUL. The extra NUL that closes a block
    // is left off; mergeEnvironment stops at the end of the text and adds its own.
    s->environmentBlock = [] {
        std::u16string block;
        wchar_t* env = GetEnvironmentStringsW();
        if (env == nullptr) return block;
        const wchar_t* p = env;
        while (*p != L'\0') {
            const size_t n = wcslen(p);
            block.append(reinterpret_cast<const char16_t*>(p), n);
            block.push_back(u'\0');
            // Steps over the entry and its NUL; a further NUL at that place ends the loop.
            p += n + 1;
        }
        FreeEnvironmentStringsW(env);
        return block;
    };
    s->systemDirectory = [] {
        wchar_t buf[MAX_PATH + 1];
        const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
        // The buffer has room for MAX_PATH characters and a NUL. A larger result is the size that
        // would have been needed, with nothing usable in buf, so the usual path stands in, as it
        // does on failure.
        if (n == 0 || n > MAX_PATH) return std::u16string(u"C:\\Windows\\System32");
        return std::u16string(reinterpret_cast<const char16_t*>(buf), n);
    };
    s->sleep = [](uint32_t ms) { Sleep(ms); };
    s->describeFiltersInSubLayer = describeFilters;
    return s;
}

}  // namespace nuo::vpn::win
