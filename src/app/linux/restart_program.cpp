#include "app/linux/restart_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vpn/linux/proc_view.h"

extern char** environ;

namespace nuo::app {

void restartThisProgram() {
    // Also the file the update put where this process's executable was.
    std::string exe = vpn::linuxsys::executableOf(::getpid());
    std::string cmdline;
    if (int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) cmdline.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
    }
    std::vector<std::string> args;
    for (std::size_t start = 0; start < cmdline.size();) {
        const auto end = cmdline.find('\0', start);
        args.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (args.empty()) args.push_back(exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Every descriptor of ours is close-on-exec: the new start claims the single instance afresh.
    if (!exe.empty()) ::execve(exe.c_str(), argv.data(), environ);
    std::_Exit(0);
}

}  // namespace nuo::app
