#pragma once
// A ZIP archive built in memory, members stored uncompressed (method 0) with their CRC-32 and
// UTF-8 names. Written by hand: neither libzip nor minizip has a mingw-w64 build among the
// Debian packages the Windows build may use, and a stored-only writer is a few dozen lines.
// Stored members also keep the archive searchable byte for byte (the secret checks rely on it).
// Limits: under 65,535 members and 4 GiB in all (no ZIP64); add() refuses what would pass them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuo {

std::uint32_t crc32(std::string_view bytes);

class ZipWriter {
public:
    // `at` is the members' modification time (the archive's creation), stored as local DOS time
    // of UTC.
    explicit ZipWriter(std::chrono::system_clock::time_point at);
    // False when the name is empty or the archive would pass its limits.
    bool add(std::string_view name, std::string_view content);
    // The archive: members, central directory, end record. The writer is spent afterwards.
    std::string finish();

private:
    std::string data_;
    std::string central_;
    std::uint16_t count_ = 0;
    std::uint16_t dosTime_ = 0, dosDate_ = 0;
};

}  // namespace nuo
