#pragma once
// A recording system-call table: every call is logged in order with what it was handed, and the
// answers come from the test's settings. Handles are numbered and must all be closed again.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vpn/windows/syscalls.h"

namespace nuo::vpn::win::testing {

struct FakeSystem {
    // What the calls answer. Queues answer call by call, then the fallback.
    std::vector<ForwardEntry> forwardTable;
    Status forwardTableStatus = kSuccess;
    std::vector<InterfaceRow> interfaces;
    std::deque<Status> createRoute, deleteRoute, createUnicast, addIP;
    Status createRouteDefault = kSuccess, deleteRouteDefault = kSuccess, createUnicastDefault = kSuccess,
           addIPDefault = kSuccess;
    std::deque<uint32_t> exitCodes;  // of the started programs, in start order; then 0
    bool startFails = false;
    Status engineOpenStatus = kSuccess, beginStatus = kSuccess, commitStatus = kSuccess;
    std::set<std::u16string> noAppId;  // paths whose application id cannot be read
    std::set<std::u16string> failingFilters;  // names whose add fails
    std::vector<uint64_t> filterIds{41, 42};  // what the sublayer holds when enumerated
    Status describeStatus = kSuccess;  // of the filter listing for diagnostics
    std::vector<ProcessEntry> processes;
    std::vector<TcpListener> tcpListeners;  // both families; GetExtendedTcpTable hands out each its own
    Status tcpTableStatus = kSuccess;
    uint32_t nextPid = 7000;  // the ids of the started programs, in start order
    std::set<uint32_t> unopenable;  // process ids that cannot be opened
    bool snapshotFails = false;
    bool driveOpens = true;
    Status notifyStatus = kSuccess;  // what NotifyRouteChange2 answers
    std::u16string environment = std::u16string(u"Path=C:\\Windows\0TEMP=C:\\Temp\0", 29);

    // What was handed over.
    std::vector<std::string> log;  // "CallName" or "CallName detail", in order
    std::vector<RouteRow> createdRoutes, deletedRoutes;
    std::vector<UnicastAddressRow> unicastRows;
    std::vector<ProcessRequest> started;
    std::vector<Filter> filters;  // added ones
    std::vector<std::optional<Session>> sessions;
    std::vector<SubLayer> subLayers;
    std::vector<uint32_t> terminated;  // process ids
    std::vector<uint32_t> sleeps;
    std::set<uintptr_t> openHandles, liveBlobs;
    std::map<uintptr_t, uint32_t> pidOf, exitOf;
    std::map<AppIdBlob, std::string> appIdPath;  // which program each identifier was read for
    // The registered route notifications by handle; routeChanged() calls each of them.
    std::map<RawHandle, std::pair<RouteChangeCallback, void*>> routeNotifications;
    void routeChanged();

    std::shared_ptr<const SystemCalls> table();
    std::vector<std::string> calls(std::string_view prefix) const;  // log entries that start with prefix

    std::mutex mu;
    uintptr_t nextHandle = 0x100;
};

}  // namespace nuo::vpn::win::testing
