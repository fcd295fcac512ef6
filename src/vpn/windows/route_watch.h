#pragma once
// IPv4 route changes through NotifyRouteChange2, over the system-call table.
#include <functional>
#include <memory>

#include "common/error.h"
#include "vpn/platform.h"
#include "vpn/windows/syscalls.h"

namespace nuo::vpn::win {

// `changed` runs on a system thread, one call at a time. Destroying the watch cancels the
// notification (CancelMibChangeNotify2), which waits for a running callback.
// Errors: "NotifyRouteChange2 failed: 0x<code>".
Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::shared_ptr<const SystemCalls> sys,
                                                      std::function<void()> changed);

}  // namespace nuo::vpn::win
