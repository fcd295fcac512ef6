#pragma once
// The system-call table over the real Windows functions. iphlpapi.dll, fwpuclnt.dll and
// dnsapi.dll are loaded from the system directory only; a function that cannot be loaded answers
// ERROR_PROC_NOT_FOUND (127).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <memory>

#include "vpn/windows/syscalls.h"

namespace nuo::vpn::win {

std::shared_ptr<const SystemCalls> realSystemCalls();

// The system's own records: the Initialize* function's defaults, then these fields set (exposed
// for the tests under Wine, whose iphlpapi lacks InitializeIpForwardEntry).
void setRouteFields(const RouteRow& in, MIB_IPFORWARD_ROW2& out);
void setAddressFields(const UnicastAddressRow& in, MIB_UNICASTIPADDRESS_ROW& out);

}  // namespace nuo::vpn::win
