/*
 * Puts the C runtime's standard output into binary mode.
 */
#include "main/tool_stdout.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace nuo::tool {

void setBinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }

}  // namespace nuo::tool
