#pragma once
// Route and link events of the network namespace the caller runs in, from a route-netlink socket
// subscribed to RTNLGRP_IPV4_ROUTE and RTNLGRP_LINK.
#include <functional>
#include <memory>

#include "common/error.h"
#include "vpn/platform.h"

namespace nuo::vpn::linuxsys {

// The thread reads the socket and an eventfd; destroying the watch writes the eventfd and joins
// the thread, so a running callback has finished when the destructor returns. Both descriptors
// are close-on-exec. Errors: "route watch: <text>".
Result<std::unique_ptr<RouteWatch>> watchRouteChanges(std::function<void()> changed);

}  // namespace nuo::vpn::linuxsys
