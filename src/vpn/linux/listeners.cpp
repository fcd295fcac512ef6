#include "vpn/linux/listeners.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vpn/linux/proc_view.h"
#include "vpn/netaddr.h"

namespace nuo::vpn::linuxsys {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the tables' "st" column

template <class T>
bool parseHex(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:2A3F": the address as the kernel prints it (each 32-bit word of the network-order
// address in hex as this machine reads it) and the port in hex.
bool parseEndpoint(std::string_view text, bool v6, std::array<uint8_t, 16>& address, size_t& length,
                   uint16_t& port) {
    const size_t colon = text.find(':');
    length = v6 ? 16 : 4;
    if (colon != length * 2 || !parseHex(text.substr(colon + 1), port)) return false;
    for (size_t word = 0; word < length / 4; ++word) {
        uint32_t value = 0;
        if (!parseHex(text.substr(word * 8, 8), value)) return false;
        std::memcpy(address.data() + word * 4, &value, 4);
    }
    return true;
}

}  // namespace

std::vector<uint64_t> loopbackListeners(std::string_view table, bool v6, uint16_t port) {
    std::vector<uint64_t> out;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::array<std::string, 10> f;
        for (auto& field : f) fields >> field;
        std::array<uint8_t, 16> address{};
        size_t length = 0;
        uint16_t localPort = 0;
        uint64_t inode = 0;
        if (f[3] != kListen || !parseEndpoint(f[1], v6, address, length, localPort) || localPort != port) continue;
        if (std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode).ec != std::errc()) continue;
        if (takesLoopbackConnections(std::span<const uint8_t>(address.data(), length))) out.push_back(inode);
    }
    return out;
}

Result<PortListener> portListener(uint16_t port, pid_t owner) {
    std::string dir = "/proc/" + std::to_string(owner) + "/net/";
    if (access((dir + "tcp").c_str(), R_OK) != 0 && errno == ENOENT) dir = "/proc/thread-self/net/";
    std::vector<uint64_t> listeners;
    for (const bool v6 : {false, true}) {
        const std::string path = dir + (v6 ? "tcp6" : "tcp");
        std::ifstream in(path);
        // A system without IPv6 has no tcp6 table, and no IPv6 listener either.
        if (!in && v6 && errno == ENOENT) break;
        if (!in) return fail("read " + path + ": " + std::strerror(errno));
        std::ostringstream text;
        text << in.rdbuf();
        for (uint64_t inode : loopbackListeners(text.str(), v6, port)) listeners.push_back(inode);
    }
    if (listeners.empty()) return PortListener::none;
    auto held = socketInodes(owner);
    if (!held) return fail(held.error());
    for (uint64_t inode : listeners)
        if (!held->contains(inode)) return PortListener::other;
    return PortListener::owner;
}

}  // namespace nuo::vpn::linuxsys
