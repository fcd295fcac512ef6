// Stand-in for tun2socks in tests: "makes the adapter appear" by creating the file
// $NUO_STANDIN_IFDIR/<name> for "-device tun://<name>", which the tests' fake platform reads as
// the list of network interfaces. NUO_STANDIN_TUN chooses the behaviour: "up" (default),
// "never" (no adapter, runs until killed), "exit=N" (adapter, then exits with status 3 after
// N ms). NUO_STANDIN_READY as for the xray stand-in.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "standins/common.h"

int main(int argc, char** argv) {
    std::string device;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-device") device = argv[i + 1];
    const standin::Mode mode = standin::modeFromEnv("NUO_STANDIN_TUN");
    if (mode.kind == "never") standin::sleepForever();

    const std::string prefix = "tun://";
    const char* dir = std::getenv("NUO_STANDIN_IFDIR");
    if (device.rfind(prefix, 0) != 0 || !dir) return 2;
    std::ofstream(std::string(dir) + "/" + device.substr(prefix.size())) << getpid() << "\n";
    standin::markReady();
    if (mode.kind == "exit") {
        usleep(static_cast<useconds_t>(mode.ms) * 1000);
        return 3;
    }
    standin::sleepForever();
}
