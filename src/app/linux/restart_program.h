#pragma once
// After an update of the package: this program starts again in its place as its file now is.

namespace nuo::app {

// Replaces this process with a new start of its own executable (the file at its path now, the
// update's) and its own command line. Ends the process when that cannot be done.
[[noreturn]] void restartThisProgram();

}  // namespace nuo::app
