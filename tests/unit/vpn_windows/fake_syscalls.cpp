/*
 * Builds a system-call table out of lambdas that all work on one FakeSystem: a call writes its log
 * entry, keeps what it was handed and answers from the test's settings. Handles and application
 * ids are plain numbers from one counter, put into a set when given out and taken out when closed
 * or freed, so a test can check that nothing is left over. The lambdas hold a bare pointer to the
 * FakeSystem, which therefore has to outlive the table. The mutex mu guards the log and those
 * sets, since calls may come from several threads.
 */
#include "fake_syscalls.h"

#include "common/utf8.h"
#include "vpn/windows/guid.h"

namespace nuo::vpn::win::testing {
namespace {

// Takes one queued answer per call, then gives the fallback for good: a queue holding one failure
// makes the first call fail and later ones answer the default.
Status next(std::deque<Status>& q, Status fallback) {
    if (q.empty()) return fallback;
    Status s = q.front();
    q.pop_front();
    return s;
}

}  // namespace

// Matches the start of an entry, so "FwpmEngineOpen0" also finds "FwpmEngineOpen0 dynamic", and a
// call is found whatever detail follows its name.
std::vector<std::string> FakeSystem::calls(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

void FakeSystem::routeChanged() {
    // The callbacks run on a copy, after mu is released. A callback may use the table itself,
    // which locks mu again, or cancel its registration, which would change the map during the
    // loop.
    std::map<RawHandle, std::pair<RouteChangeCallback, void*>> registered;
    {
        std::lock_guard lock(mu);
        registered = routeNotifications;
    }
    for (const auto& [h, reg] : registered) reg.first(reg.second);
}

std::shared_ptr<const SystemCalls> FakeSystem::table() {
    auto s = std::make_shared<SystemCalls>();
    FakeSystem* f = this;
    // Takes mu for the length of one entry and lets it go before the caller carries on.
    auto note = [f](std::string entry) {
        std::lock_guard lock(f->mu);
        f->log.push_back(std::move(entry));
    };
    // Numbers start at 0x100 and are not given out twice, so no handle is null and a stale one
    // can't be mistaken for a newer one.
    auto handle = [f] {
        std::lock_guard lock(f->mu);
        uintptr_t h = f->nextHandle++;
        f->openHandles.insert(h);
        return reinterpret_cast<RawHandle>(h);
    };

    s->getIpForwardTable2 = [f, note](std::vector<ForwardEntry>& rows) {
        note("GetIpForwardTable2");
        rows = f->forwardTable;
        return f->forwardTableStatus;
    };
    s->notifyRouteChange2 = [f, note, handle](uint16_t family, RouteChangeCallback cb, void* context, bool initial,
                                              RawHandle& out) {
        note("NotifyRouteChange2 family " + std::to_string(family) + " initial " + std::to_string(initial));
        // A refused registration leaves out untouched and uses up no handle, so there is nothing
        // to cancel.
        if (f->notifyStatus != kSuccess) return f->notifyStatus;
        // handle() locks mu itself, so it has to come before the guard below; std::mutex can't be
        // locked twice by one thread.
        out = handle();
        std::lock_guard lock(f->mu);
        f->routeNotifications[out] = {cb, context};
        return kSuccess;
    };
    // Cancelling also gives the handle back; there is no separate close for it.
    s->cancelMibChangeNotify2 = [f, note](RawHandle h) {
        note("CancelMibChangeNotify2");
        std::lock_guard lock(f->mu);
        f->routeNotifications.erase(h);
        f->openHandles.erase(reinterpret_cast<uintptr_t>(h));
        return kSuccess;
    };
    s->createIpForwardEntry2 = [f, note](const RouteRow& r) {
        note("CreateIpForwardEntry2");
        // Kept before the answer is chosen, so createdRoutes also holds the routes that were
        // refused.
        f->createdRoutes.push_back(r);
        return next(f->createRoute, f->createRouteDefault);
    };
    s->deleteIpForwardEntry2 = [f, note](const RouteRow& r) {
        note("DeleteIpForwardEntry2");
        f->deletedRoutes.push_back(r);
        return next(f->deleteRoute, f->deleteRouteDefault);
    };
    s->createUnicastIpAddressEntry = [f, note](const UnicastAddressRow& r) {
        note("CreateUnicastIpAddressEntry");
        f->unicastRows.push_back(r);
        return next(f->createUnicast, f->createUnicastDefault);
    };
    s->deleteUnicastIpAddressEntry = [f, note](const UnicastAddressRow& r) {
        note("DeleteUnicastIpAddressEntry");
        // Goes to the same list as the created rows; the log tells which call a row came from. The
        // answer is that no such address existed.
        f->unicastRows.push_back(r);
        return kErrorNotFound;
    };
    s->addIPAddress = [f, note](uint32_t address, uint32_t mask, uint32_t ifIndex) {
        note("AddIPAddress " + std::to_string(address) + " " + std::to_string(mask) + " " + std::to_string(ifIndex));
        return next(f->addIP, f->addIPDefault);
    };
    s->getIfTable2 = [f, note](std::vector<InterfaceRow>& rows) {
        note("GetIfTable2");
        rows = f->interfaces;
        return kSuccess;
    };
    s->getIfEntry2 = [f, note](uint32_t ifIndex, InterfaceRow& row) -> Status {
        note("GetIfEntry2 " + std::to_string(ifIndex));
        for (const auto& r : f->interfaces)
            if (r.interfaceIndex == ifIndex) {
                row = r;
                return kSuccess;
            }
        return kErrorFileNotFound;
    };
    s->getExtendedTcpTable = [f, note](uint16_t family, std::vector<TcpListener>& rows) {
        note("GetExtendedTcpTable " + std::to_string(family));
        if (f->tcpTableStatus != kSuccess) return f->tcpTableStatus;
        for (const auto& l : f->tcpListeners)
            if ((l.address.size() == 16) == (family == kAfInet6)) rows.push_back(l);
        return kSuccess;
    };
    s->dnsFlushResolverCache = [note] { note("DnsFlushResolverCache"); };

    s->fwpmEngineOpen0 = [f, note, handle](const std::optional<Session>& session, EngineHandle& out) {
        note(session ? "FwpmEngineOpen0 dynamic" : "FwpmEngineOpen0");
        // Kept even when the open then fails, whereas a handle is given out on success only, so a
        // failed open leaves nothing to close.
        f->sessions.push_back(session);
        if (f->engineOpenStatus == kSuccess) out = handle();
        return f->engineOpenStatus;
    };
    s->fwpmEngineClose0 = [f, note](EngineHandle h) {
        note("FwpmEngineClose0");
        std::lock_guard lock(f->mu);
        f->openHandles.erase(reinterpret_cast<uintptr_t>(h));
        return kSuccess;
    };
    s->fwpmTransactionBegin0 = [f, note](EngineHandle) {
        note("FwpmTransactionBegin0");
        return f->beginStatus;
    };
    s->fwpmTransactionCommit0 = [f, note](EngineHandle) {
        note("FwpmTransactionCommit0");
        return f->commitStatus;
    };
    // Transactions are only logged: an abort doesn't take back the filters added since the begin.
    s->fwpmTransactionAbort0 = [note](EngineHandle) {
        note("FwpmTransactionAbort0");
        return kSuccess;
    };
    s->fwpmSubLayerAdd0 = [f, note](EngineHandle, const SubLayer& sl) {
        note("FwpmSubLayerAdd0");
        f->subLayers.push_back(sl);
        return kSuccess;
    };
    s->fwpmSubLayerDeleteByKey0 = [note](EngineHandle, const Guid& key) {
        note("FwpmSubLayerDeleteByKey0 " + toString(key));
        return kSuccess;
    };
    s->fwpmFilterAdd0 = [f, note](EngineHandle, const Filter& filter) {
        note("FwpmFilterAdd0 " + utf8::fromUtf16(filter.name));
        for (const auto& c : filter.conditions) {
            if (auto* blob = std::get_if<AppIdBlob>(&c.value)) {
                std::lock_guard lock(f->mu);
                if (!f->liveBlobs.contains(reinterpret_cast<uintptr_t>(*blob))) note("used a freed application id");
            }
        }
        // The attempt is in the log by now, but a refused filter doesn't reach filters.
        if (f->failingFilters.contains(filter.name)) return Status{0x80320009};
        f->filters.push_back(filter);
        return kSuccess;
    };
    s->filtersInSubLayer = [f, note](EngineHandle, const Guid& key, std::vector<uint64_t>& ids) {
        note("FwpmFilterEnum0 " + toString(key));
        // These ids are set by the test and have no tie to the filters added, and deleting by id
        // doesn't shorten them.
        ids = f->filterIds;
        return kSuccess;
    };
    // The filters added so far, numbered from 1, application ids as the paths they were read for.
    s->describeFiltersInSubLayer = [f, note](EngineHandle, const Guid& key, std::vector<FilterEntry>& out) {
        note("FwpmFilterEnum0 " + toString(key));
        if (f->describeStatus != kSuccess) return f->describeStatus;
        std::lock_guard lock(f->mu);
        uint64_t id = 0;
        // A copy, because its application ids are blanked and it is then moved into the entry; the
        // stored filter stays as it was added.
        for (Filter filter : f->filters) {
            FilterEntry e;
            e.id = ++id;
            for (auto& c : filter.conditions) {
                if (auto* blob = std::get_if<AppIdBlob>(&c.value)) {
                    // The path is still known after the blob was freed, since fwpmFreeMemory0
                    // leaves appIdPath alone. Paths stand in the order of their conditions.
                    e.appIds.push_back(utf8::toUtf16(f->appIdPath[*blob]));
                    *blob = nullptr;
                }
            }
            e.filter = std::move(filter);
            out.push_back(std::move(e));
        }
        return kSuccess;
    };
    s->fwpmFilterDeleteById0 = [note](EngineHandle, uint64_t id) {
        note("FwpmFilterDeleteById0 " + std::to_string(id));
        return kSuccess;
    };
    s->fwpmGetAppIdFromFileName0 = [f, note](const std::u16string& path, AppIdBlob& out) -> Status {
        note("FwpmGetAppIdFromFileName0 " + utf8::fromUtf16(path));
        if (f->noAppId.contains(path)) return kErrorFileNotFound;
        std::lock_guard lock(f->mu);
        uintptr_t b = f->nextHandle++;
        f->liveBlobs.insert(b);
        // Only a number in the shape of a pointer, with no memory behind it, so it may be compared
        // and passed on but not read through.
        out = reinterpret_cast<AppIdBlob>(b);
        f->appIdPath[out] = utf8::fromUtf16(path);
        return kSuccess;
    };
    s->fwpmFreeMemory0 = [f, note](AppIdBlob blob) {
        note("FwpmFreeMemory0");
        std::lock_guard lock(f->mu);
        f->liveBlobs.erase(reinterpret_cast<uintptr_t>(blob));
    };

    s->createToolhelp32Snapshot = [f, note, handle]() -> RawHandle {
        note("CreateToolhelp32Snapshot");
        return f->snapshotFails ? nullptr : handle();
    };
    // False past the end of the list, which is how a walk over the processes stops.
    auto entry = [f](size_t i, ProcessEntry& e) {
        if (i >= f->processes.size()) return false;
        e = f->processes[i];
        return true;
    };
    // One position for the whole table, not one per snapshot: First sets it back to 0, so walks
    // have to follow one another and not overlap.
    auto cursor = std::make_shared<size_t>(0);
    s->process32FirstW = [entry, cursor](RawHandle, ProcessEntry& e) {
        *cursor = 0;
        return entry(*cursor, e);
    };
    s->process32NextW = [entry, cursor](RawHandle, ProcessEntry& e) { return entry(++*cursor, e); };
    // A process listed under 4242 stands for the running program itself.
    s->getCurrentProcessId = [] { return uint32_t{4242}; };
    s->openProcessTerminate = [f, note, handle](uint32_t pid) -> RawHandle {
        note("OpenProcess " + std::to_string(pid));
        if (f->unopenable.contains(pid)) return nullptr;
        RawHandle h = handle();
        std::lock_guard lock(f->mu);
        // Ties the handle to its process, so that terminateProcess, which is given only the
        // handle, can record the id.
        f->pidOf[reinterpret_cast<uintptr_t>(h)] = pid;
        return h;
    };
    s->terminateProcess = [f, note](RawHandle h, uint32_t code) {
        note("TerminateProcess " + std::to_string(code));
        std::lock_guard lock(f->mu);
        f->terminated.push_back(f->pidOf[reinterpret_cast<uintptr_t>(h)]);
        return true;
    };
    // A handle without a known process answers 0, the call's failure value; a test clears pidOf to
    // bring that about.
    s->getProcessId = [f](RawHandle h) {
        std::lock_guard lock(f->mu);
        const auto it = f->pidOf.find(reinterpret_cast<uintptr_t>(h));
        return it == f->pidOf.end() ? uint32_t{0} : it->second;
    };
    s->waitForever = [note](RawHandle) { note("WaitForSingleObject"); };
    s->getExitCodeProcess = [f](RawHandle h) -> std::optional<uint32_t> {
        std::lock_guard lock(f->mu);
        return f->exitOf[reinterpret_cast<uintptr_t>(h)];
    };
    // Writes no log entry; openHandles is what shows a close. The process id and exit code stay on
    // record under the number.
    s->closeHandle = [f](RawHandle h) {
        std::lock_guard lock(f->mu);
        f->openHandles.erase(reinterpret_cast<uintptr_t>(h));
    };
    s->createProcessW = [f, note, handle](const ProcessRequest& r) -> RawHandle {
        note("CreateProcessW " + utf8::fromUtf16(r.commandLine));
        // Kept before the failure check, so a start that fails can still be looked at.
        f->started.push_back(r);
        if (f->startFails) return nullptr;
        RawHandle h = handle();
        std::lock_guard lock(f->mu);
        uint32_t code = 0;
        // The exit code is settled at the start: with {3} queued the first program ends with 3 and
        // the next with 0. A failed start takes none from the queue.
        if (!f->exitCodes.empty()) {
            code = f->exitCodes.front();
            f->exitCodes.pop_front();
        }
        f->exitOf[reinterpret_cast<uintptr_t>(h)] = code;
        f->pidOf[reinterpret_cast<uintptr_t>(h)] = f->nextPid++;
        return h;
    };
    s->createFileRead = [f, note, handle](const std::u16string& path) -> RawHandle {
        note("CreateFileW " + utf8::fromUtf16(path));
        return f->driveOpens ? handle() : nullptr;
    };
    // The same error whichever call failed; errorText turns it into "Access is denied.", the text
    // the tests expect in messages.
    s->getLastError = [] { return Status{5}; };
    s->errorText = [](Status code) { return code == 5 ? std::string("Access is denied.") : "error " + std::to_string(code); };
    s->environmentBlock = [f] { return f->environment; };
    s->systemDirectory = [] { return std::u16string(u"C:\\Windows\\system32"); };
    // Records the time without waiting, so waits between attempts cost a test nothing.
    s->sleep = [f, note](uint32_t ms) {
        note("Sleep " + std::to_string(ms));
        f->sleeps.push_back(ms);
    };
    return s;
}

}  // namespace nuo::vpn::win::testing
