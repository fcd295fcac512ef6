/*
 * Builds a ZIP archive in two strings that grow side by side: data_ takes each member's local
 * header and content, central_ its directory entry. finish() joins them and adds the end record,
 * which says where the directory starts. Each integer goes through put16 or put32, low byte first
 * whatever the machine.
 */
#include "common/zip_writer.h"

#include <array>
#include <limits>

namespace nuo {
namespace {

// Sizes and offsets are 32-bit fields in a ZIP without ZIP64.
constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint32_t>::max();

std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // The usual CRC-32 polynomial in its bit-reversed form, hence the shifts to the right.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

constexpr std::uint16_t kVersion = 20;           // 2.0: stored members, directories
constexpr std::uint16_t kFlagUtf8Names = 1 << 11;  // the names are UTF-8

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
    static const auto table = makeTable();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

ZipWriter::ZipWriter(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // floor, not truncation, keeps the time of day from going negative for dates before 1970.
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(at) - day};
    const int year = static_cast<int>(ymd.year());
    // The year has seven bits counted from 1980. 2024-03-15 is 44 << 9 | 3 << 5 | 15 = 22639.
    if (year >= 1980 && year <= 2107) {
        dosDate_ = static_cast<std::uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                              static_cast<unsigned>(ymd.day()));
        // Seconds are kept in steps of two to fit five bits: 13:45:31 stores 15 for them.
        dosTime_ = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                              (hms.seconds().count() / 2));
    } else {
        // Outside that range the time stays 0, midnight.
        dosDate_ = (1 << 5) | 1;  // 1980-01-01
    }
}

bool ZipWriter::add(std::string_view name, std::string_view content) {
    // All checks come before the first write, so a refused member leaves the archive as it was.
    if (name.empty() || name.size() > 0xffff || count_ == 0xfffe) return false;
    // An upper bound: the local header takes 30 bytes, not 46. A first member with a 5-byte name
    // and 10 bytes of content counts as 134, while the archive takes 118.
    const std::uint64_t grown = data_.size() + central_.size() + 2 * (46 + name.size()) + content.size() + 22;
    if (grown > kMaxTotal) return false;
    const std::uint32_t crc = crc32(content);
    const auto size = static_cast<std::uint32_t>(content.size());
    // Taken before anything is appended: the directory entry must point at the member's local
    // header.
    const auto offset = static_cast<std::uint32_t>(data_.size());

    put32(data_, 0x04034b50);  // local file header
    put16(data_, kVersion);
    put16(data_, kFlagUtf8Names);
    put16(data_, 0);  // stored
    put16(data_, dosTime_);
    put16(data_, dosDate_);
    put32(data_, crc);
    put32(data_, size);
    put32(data_, size);
    put16(data_, static_cast<std::uint16_t>(name.size()));
    put16(data_, 0);  // no extra field
    data_ += name;
    data_ += content;

    put32(central_, 0x02014b50);  // central directory header
    put16(central_, kVersion);    // made by: MS-DOS attributes
    put16(central_, kVersion);
    put16(central_, kFlagUtf8Names);
    put16(central_, 0);
    put16(central_, dosTime_);
    put16(central_, dosDate_);
    put32(central_, crc);
    put32(central_, size);
    put32(central_, size);
    put16(central_, static_cast<std::uint16_t>(name.size()));
    put16(central_, 0);  // extra
    put16(central_, 0);  // comment
    put16(central_, 0);  // disk
    put16(central_, 0);  // internal attributes
    put32(central_, 0);  // external attributes
    put32(central_, offset);
    central_ += name;
    ++count_;
    return true;
}

std::string ZipWriter::finish() {
    // The directory follows the members directly, so its offset is their total size, which must be
    // read before data_ is moved from.
    const auto centralOffset = static_cast<std::uint32_t>(data_.size());
    const auto centralSize = static_cast<std::uint32_t>(central_.size());
    std::string out = std::move(data_);
    out += central_;
    put32(out, 0x06054b50);  // end of central directory
    put16(out, 0);
    put16(out, 0);
    // Members on this disk, then in the whole archive; the same for a single file.
    put16(out, count_);
    put16(out, count_);
    put32(out, centralSize);
    put32(out, centralOffset);
    put16(out, 0);  // no comment
    // A moved-from string has no specified content, so it is cleared explicitly.
    data_.clear();
    central_.clear();
    count_ = 0;
    return out;
}

}  // namespace nuo
