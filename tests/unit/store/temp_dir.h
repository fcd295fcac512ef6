/*
 * Gives tests a private directory that cleans up after itself, and helpers to write, read and list
 * files in it, so that a test can compare exact bytes and directory contents.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "common/random.h"

namespace nuo::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    // The random part of the name keeps tests that run at the same time apart.
    TempDir() : path_(std::filesystem::temp_directory_path() / ("nuo-store-test-" + newUUIDv4())) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
inline std::string readBytes(const std::filesystem::path& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    std::ifstream in(p, std::ios::binary);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    // Cut to what was really read, in case the file could not be opened or shrank after its size
    // was taken.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

inline void writeBytes(const std::filesystem::path& p, std::string_view bytes) {
    // Binary mode keeps Windows from turning line feeds into two bytes.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names of the entries of dir.
inline std::set<std::string> listDir(const std::filesystem::path& dir) {
    // A set, because directory order is unspecified.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace nuo::testing
