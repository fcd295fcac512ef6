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

struct TunAdapter {
    UniqueFd fd;          // non-blocking, close-on-exec
    std::string name;     // as the kernel gave it
    Error mtuRefused;     // set when the MTU stayed the system's default
    Error offloadRefused;  // with the virtio header: set when the kernel finishes every checksum itself
};

// What each packet read from or written to the adapter starts with.
enum class TunFrames {
    plain,
    // The virtio header (IFF_VNET_HDR), with checksum offload asked for: the header can say that
    // the packet's TCP or UDP checksum is left unfinished, which spares the kernel two passes
    // over every segment that crosses. Super-packets (TSO) are not asked for: they would gain
    // little over an MTU of 64 KiB.
    offloadHeader,
};

// Makes the adapter `name` with MTU kTunAdapterMtu and loose reverse-path filtering: packets
// written into it come from anywhere (the far end of a connection), so strict filtering would
// drop them.
Result<TunAdapter> createTunAdapter(const std::string& name, TunFrames frames = TunFrames::plain);

struct TunDescriptorInfo {
    std::string name;
    TunFrames frames = TunFrames::plain;
};
// The adapter behind a TUN descriptor.
Result<TunDescriptorInfo> tunDescriptorInfo(int fd);

}  // namespace nuo
