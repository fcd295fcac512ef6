#include "main/tool_stdout.h"

namespace nuo::tool {

void setBinaryStdout() {}

}  // namespace nuo::tool
