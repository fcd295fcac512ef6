/*
 * Creates the data directory through fileio::makeDirs and turns a failure into a warning line and
 * false; the shorter overload only supplies the stream.
 */
#include "config/data_dir.h"

#include <iostream>

#include "config/file_io.h"

namespace nuo::config {

bool ensureDataDirectory(const std::filesystem::path& dir, std::ostream& warnings) {
    const Error err = fileio::makeDirs(dir);
    if (!err) return true;
    warnings << "Warning: cannot create data directory: " << err.text() << '\n';
    warnings.flush();
    return false;
}

bool ensureDataDirectory(const std::filesystem::path& dir) {
    return ensureDataDirectory(dir, std::cerr);
}

}  // namespace nuo::config
