#pragma once
// A TUN adapter (IFF_TUN, IFF_NO_PI) that exists while a descriptor to it is open. Making one needs
// CAP_NET_ADMIN: the tunnel service makes it and hands the descriptor to a tun2socks that runs
// without; a tun2socks started by hand as root makes its own.
#include <string>

#include "common/error.h"
#include "common/linux/unique_fd.h"

namespace nuo {

// Both legs of every TCP connection through our tun2socks end in the local kernel, so nothing
// limits the size of the packets on the adapter but the IPv4 length field: the largest MTU costs
// a tenth of the packets (and of tun2socks' CPU time) that 1500 does.
inline constexpr int kTunAdapterMtu = 65535;

// Makes the adapter `name`, non-blocking and close-on-exec, with loose reverse-path filtering:
// packets written into it come from anywhere (the far end of a connection), so strict filtering
// would drop them.
Result<UniqueFd> createTunAdapter(const std::string& name);
// The name of the adapter behind a TUN descriptor.
Result<std::string> tunAdapterName(int fd);
Error setAdapterMtu(const std::string& name, int mtu);

}  // namespace nuo
