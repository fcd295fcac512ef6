#pragma once

namespace nuo::tool {

// Standard output passes bytes unchanged (no "\r\n" translation on Windows).
void setBinaryStdout();

}  // namespace nuo::tool
