#pragma once
// File-descriptor helpers that the Linux file operations and the token key file share.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "common/linux/unique_fd.h"

namespace nuo::config::fileio {

using Fd = UniqueFd;

// Reads until size bytes are in or the file ends, going on after interrupted calls: the count
// read, or -1 with errno set.
ssize_t readUpTo(int fd, char* buf, std::size_t size);

// Writes every byte, going on after short and interrupted writes. False with errno set.
bool writeAll(int fd, std::string_view bytes);

}  // namespace nuo::config::fileio
