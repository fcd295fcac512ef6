/*
 * Checks and edits IPv4 packets in the caller's buffer, and writes the headers of new ones.
 * Packet::parse sets the pointers and sizes that the other members rely on, so it has to return
 * tcp or udp before they are used. Rewriting patches the checksums from the old and new values
 * instead of summing the payload again. Whether the TCP or UDP checksum is still unfinished
 * decides how it is patched and verified, until finishChecksum completes it.
 */
#include "tun2socks/packet.h"

namespace nuo::tun2socks {
namespace {

// The sum is returned unfolded, as a starting value for checksum() or foldSum(). The 8 bytes at
// offset 12 are the two addresses, so the IP header must be written first.
uint32_t pseudoHeaderSum(const uint8_t* ip, uint8_t protocol, size_t l4Size) {
    uint32_t sum = sumWords(ip + 12, 8);
    return sum + protocol + static_cast<uint32_t>(l4Size);
}

void writeIpv4Header(uint8_t* out, Endpoint from, Endpoint to, uint8_t protocol, size_t total, uint16_t id) {
    out[0] = 0x45;
    out[1] = 0;
    store16(out + 2, static_cast<uint16_t>(total));
    store16(out + 4, id);
    store16(out + 6, 0);
    out[8] = 64;
    out[9] = protocol;
    // The field must be zero while the header is summed; the result goes in last.
    store16(out + 10, 0);
    store32(out + 12, from.addr);
    store32(out + 16, to.addr);
    store16(out + 10, checksum(out, kIpv4HeaderLen));
}

}  // namespace

PacketKind Packet::parse(std::span<uint8_t> bytes, std::optional<UnfinishedSum> unfinished) {
    data_ = bytes.data();
    size_ = bytes.size();
    unfinished_ = unfinished.has_value();
    if (size_ < 1) return PacketKind::malformed;
    const unsigned version = data_[0] >> 4;
    if (version == 6) return PacketKind::ipv6;
    if (version != 4 || size_ < kIpv4HeaderLen) return PacketKind::malformed;
    const size_t headerLen = static_cast<size_t>(data_[0] & 0x0f) * 4;
    // The length field must equal the bytes read, so both a truncated packet and one with trailing
    // bytes are refused.
    if (headerLen < kIpv4HeaderLen || headerLen > size_ || load16(data_ + 2) != size_) return PacketKind::malformed;
    // Summed together with its stored checksum, an intact header gives zero.
    if (checksum(data_, headerLen) != 0) return PacketKind::malformed;
    // The mask leaves out the don't-fragment bit: 0x4000 passes, 0x2000 (more fragments) does not.
    if ((load16(data_ + 6) & 0x3fff) != 0) return PacketKind::fragment;  // more fragments, or an offset
    l4_ = data_ + headerLen;
    l4Size_ = size_ - headerLen;
    // With a 20-byte IP header, TCP must come with start 20 and offset 16, UDP with offset 6.
    // Later code works out the field's place from the protocol alone, so a different one cannot be
    // honoured.
    if (unfinished && (protocol() == kProtoTcp || protocol() == kProtoUdp) &&
        (unfinished->start != headerLen || unfinished->offset != l4ChecksumOffset())) {
        return PacketKind::malformed;
    }
    switch (protocol()) {
    case kProtoTcp: {
        if (l4Size_ < kTcpHeaderLen) return PacketKind::malformed;
        // The upper four bits count 32-bit words: 0x80 means a 32-byte header, 12 of them options.
        const size_t offset = static_cast<size_t>(l4_[12] >> 4) * 4;
        if (offset < kTcpHeaderLen || offset > l4Size_) return PacketKind::malformed;
        return PacketKind::tcp;
    }
    case kProtoUdp:
        if (l4Size_ < kUdpHeaderLen || load16(l4_ + 4) != l4Size_) return PacketKind::malformed;
        return PacketKind::udp;
    default:
        return PacketKind::otherProtocol;
    }
}

void Packet::rewrite(size_t addrOffset, size_t portOffset, Endpoint e) {
    // The old values are read before they are overwritten, because the incremental updates need
    // both. An address counts in the IP and the TCP/UDP checksum, a port only in the latter.
    const uint32_t oldAddr = load32(data_ + addrOffset);
    const uint16_t oldPort = load16(l4_ + portOffset);
    uint8_t* l4sum = l4_ + l4ChecksumOffset();
    if (unfinished_) {
        // The ports are summed when the kernel finishes the checksum; the addresses are already in.
        store32(data_ + addrOffset, e.addr);
        store16(l4_ + portOffset, e.port);
        adjustChecksum32(data_ + 10, oldAddr, e.addr);
        // The field holds a plain sum here, not its complement, hence the different helper.
        adjustSum32(l4sum, oldAddr, e.addr);
        return;
    }
    // A UDP checksum of zero means "none": it stays so.
    const bool l4HasSum = protocol() == kProtoTcp || load16(l4sum) != 0;
    store32(data_ + addrOffset, e.addr);
    store16(l4_ + portOffset, e.port);
    adjustChecksum32(data_ + 10, oldAddr, e.addr);
    if (!l4HasSum) return;
    adjustChecksum32(l4sum, oldAddr, e.addr);
    adjustChecksum(l4sum, oldPort, e.port);
    // A sum that comes out as zero would read as "none"; 0xffff is the same value in
    // ones'-complement arithmetic.
    if (protocol() == kProtoUdp && load16(l4sum) == 0) store16(l4sum, 0xffff);
}

// The payload is covered by the checksum, so it must be in place before the call. It may be at
// most 65507 bytes for the total to fit the 16-bit length field; 100 bytes give a UDP length of
// 108 and a packet of 128.
size_t writeUdpHeaders(uint8_t* out, Endpoint from, Endpoint to, size_t payloadSize, uint16_t ipId) {
    const size_t udpSize = kUdpHeaderLen + payloadSize;
    writeIpv4Header(out, from, to, kProtoUdp, kIpv4HeaderLen + udpSize, ipId);
    uint8_t* udp = out + kIpv4HeaderLen;
    store16(udp, from.port);
    store16(udp + 2, to.port);
    store16(udp + 4, static_cast<uint16_t>(udpSize));
    store16(udp + 6, 0);
    uint16_t sum = checksum(udp, udpSize, pseudoHeaderSum(out, kProtoUdp, udpSize));
    store16(udp + 6, sum == 0 ? 0xffff : sum);
    return kIpv4HeaderLen + udpSize;
}

size_t writeTcpControl(uint8_t* out, Endpoint from, Endpoint to, uint8_t flags, uint32_t seq, uint32_t ack) {
    writeIpv4Header(out, from, to, kProtoTcp, kIpv4HeaderLen + kTcpHeaderLen, 0);
    uint8_t* tcp = out + kIpv4HeaderLen;
    store16(tcp, from.port);
    store16(tcp + 2, to.port);
    store32(tcp + 4, seq);
    store32(tcp + 8, ack);
    // 20 / 4 = 5 words in the upper four bits gives 0x50: a header without options.
    tcp[12] = (kTcpHeaderLen / 4) << 4;
    tcp[13] = flags;
    store16(tcp + 14, 0);  // window
    store16(tcp + 16, 0);
    store16(tcp + 18, 0);
    store16(tcp + 16, checksum(tcp, kTcpHeaderLen, pseudoHeaderSum(out, kProtoTcp, kTcpHeaderLen)));
    return kIpv4HeaderLen + kTcpHeaderLen;
}

std::optional<UnfinishedSum> Packet::unfinishedSum() const {
    if (!unfinished_) return std::nullopt;
    return UnfinishedSum{static_cast<uint16_t>(l4Offset()), static_cast<uint16_t>(l4ChecksumOffset())};
}

void Packet::finishChecksum() {
    if (!unfinished_) return;
    uint8_t* field = l4_ + l4ChecksumOffset();
    // No pseudo-header is passed in: its sum already lies in the field and is counted with the
    // other bytes.
    const uint16_t sum = checksum(l4_, l4Size_);
    store16(field, protocol() == kProtoUdp && sum == 0 ? 0xffff : sum);
    // From here on rewrite() treats the field as a complete checksum, and a second call does
    // nothing.
    unfinished_ = false;
}

size_t Packet::headersSize() const {
    // TCP options count as header: a data offset of 8 behind a 20-byte IP header gives 52.
    const size_t l4Header = protocol() == kProtoTcp ? static_cast<size_t>(l4_[12] >> 4) * 4 : kUdpHeaderLen;
    return l4Offset() + l4Header;
}

// Expects a packet that parse() took as tcp or udp, since the header lengths are not checked
// again.
bool checksumsValid(const Packet& p) {
    const uint8_t* ip = p.data();
    const size_t headerLen = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (checksum(ip, headerLen) != 0) return false;
    const uint8_t* l4 = ip + headerLen;
    const size_t l4Size = p.size() - headerLen;
    if (p.unfinishedSum()) {
        // Ones'-complement arithmetic has two zeros.
        const uint16_t held = load16(l4 + p.l4ChecksumOffset());
        const uint16_t want = foldSum(pseudoHeaderSum(ip, p.protocol(), l4Size));
        return held == want || (held % 0xffff == 0 && want % 0xffff == 0);
    }
    if (p.protocol() == kProtoUdp && load16(l4 + 6) == 0) return true;
    return checksum(l4, l4Size, pseudoHeaderSum(ip, p.protocol(), l4Size)) == 0;
}

}  // namespace nuo::tun2socks
