/*
 * Finds the directory of the running executable through /proc/self/exe, or "." when the link
 * cannot be read.
 */
#include <filesystem>
#include <system_error>

#include "app/app.h"

namespace nuo::app {

std::filesystem::path exeDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return ".";
    return exe.parent_path();
}

}  // namespace nuo::app
