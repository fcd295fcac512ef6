#pragma once
// IPv4 packets as they cross the adapter: a checked view over the bytes read from it, in-place
// rewriting of addresses and ports with incremental checksum updates, and the two packets this
// program makes itself (a UDP datagram towards an application, a TCP reset).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tun2socks/checksum.h"

namespace nuo::tun2socks {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr size_t kIpv4HeaderLen = 20;
inline constexpr size_t kUdpHeaderLen = 8;
inline constexpr size_t kTcpHeaderLen = 20;

inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kAck = 0x10;

// Why a packet was not taken. `malformed` covers truncated packets, wrong lengths, bad header
// checksums and impossible header fields; the others are well-formed packets this program does not carry.
enum class PacketKind { tcp, udp, ipv6, otherProtocol, fragment, malformed };

// An IPv4 address and port, host byte order.
struct Endpoint {
    uint32_t addr = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// Where the kernel left a TCP or UDP checksum unfinished (checksum offload on the adapter): from
// `start` on the bytes are still to be summed into the field at start + offset, which holds the
// pseudo-header's sum meanwhile.
struct UnfinishedSum {
    uint16_t start = 0;
    uint16_t offset = 0;
};

class Packet {
public:
    // Checks the bytes of one packet as read from the adapter (its whole length, nothing more).
    // Only for tcp and udp is the view usable. `unfinished`: what the adapter said of its
    // checksum; it must name this packet's own TCP or UDP checksum field.
    PacketKind parse(std::span<uint8_t> bytes, std::optional<UnfinishedSum> unfinished = std::nullopt);

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    uint8_t protocol() const { return data_[9]; }
    Endpoint source() const { return {load32(data_ + 12), load16(l4_)}; }
    Endpoint destination() const { return {load32(data_ + 16), load16(l4_ + 2)}; }

    // TCP only.
    uint8_t tcpFlags() const { return l4_[13]; }
    uint32_t tcpSeq() const { return load32(l4_ + 4); }
    size_t tcpPayloadSize() const { return l4Size_ - static_cast<size_t>(l4_[12] >> 4) * 4; }

    // UDP only.
    std::span<const uint8_t> udpPayload() const { return {l4_ + kUdpHeaderLen, l4Size_ - kUdpHeaderLen}; }

    // Rewrite in place; the IP and TCP/UDP checksums stay valid if they were valid (an
    // unfinished one stays the sum of the new pseudo-header).
    void setSource(Endpoint e) { rewrite(12, 0, e); }
    void setDestination(Endpoint e) { rewrite(16, 2, e); }

    // Sums the rest of a checksum left unfinished into its field, as the kernel would: for a packet
    // kept to be written later as one of this program's own.
    void finishChecksum();
    // Set when the TCP or UDP checksum is left for the kernel to finish.
    std::optional<UnfinishedSum> unfinishedSum() const;
    size_t l4Offset() const { return static_cast<size_t>(l4_ - data_); }
    size_t l4ChecksumOffset() const { return protocol() == kProtoTcp ? 16 : 6; }
    size_t headersSize() const;  // IP and TCP/UDP headers

private:
    void rewrite(size_t addrOffset, size_t portOffset, Endpoint e);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    uint8_t* l4_ = nullptr;
    size_t l4Size_ = 0;
    bool unfinished_ = false;
};

// Writes the IPv4 and UDP headers (28 bytes) in front of a payload of `payloadSize` bytes that
// already lies at out + 28. Returns the packet size.
size_t writeUdpHeaders(uint8_t* out, Endpoint from, Endpoint to, size_t payloadSize, uint16_t ipId);

// Writes a 40-byte TCP segment with the given flags, sequence and acknowledgement numbers.
size_t writeTcpControl(uint8_t* out, Endpoint from, Endpoint to, uint8_t flags, uint32_t seq, uint32_t ack);

// True when the IP header checksum and the TCP/UDP checksum (with its pseudo-header) hold; for a
// checksum left unfinished, when its field holds the pseudo-header's sum.
bool checksumsValid(const Packet& p);

}  // namespace nuo::tun2socks
