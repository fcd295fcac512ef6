// Stand-in for the Xray core in tests: reads the SOCKS port from the configuration given with
// "-c" (a file, or "stdin:" for standard input) and listens on 127.0.0.1 there. NUO_STANDIN_XRAY chooses the behaviour:
//   "listen" (default), "silent" (never listens, runs until killed), "exit=N" (listens, exits
//   with status 3 after N ms). NUO_STANDIN_READY, when set, names a file that receives the
//   CLOCK_MONOTONIC time in nanoseconds once the port listens.
// On its port it speaks enough SOCKS5 to take a CONNECT and answers a DNS question sent over it,
// as a server that forwards would; NUO_STANDIN_ANSWERS=N answers only the first N questions (then
// closes instead), like a server that stops forwarding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "standins/common.h"
#include "standins/tunnel_check_answer.h"


int main(int argc, char** argv) {
    std::string configPath;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-c") configPath = argv[i + 1];
    const standin::Mode mode = standin::modeFromEnv("NUO_STANDIN_XRAY");
    if (mode.kind == "silent") standin::sleepForever();

    std::ifstream file;
    if (configPath != "stdin:") file.open(configPath);
    nlohmann::json cfg = nlohmann::json::parse(configPath == "stdin:" ? std::cin : file, nullptr, false);
    int port = 0;
    if (cfg.is_object() && cfg.contains("inbounds"))
        for (const auto& inbound : cfg["inbounds"])
            if (inbound.value("protocol", "") == "socks") port = inbound.value("port", 0);
    if (port == 0) {
        std::fprintf(stderr, "xray stand-in: no socks inbound in %s\n", configPath.c_str());
        return 2;
    }

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        std::perror("xray stand-in: listen");
        return 2;
    }
    const char* answersText = std::getenv("NUO_STANDIN_ANSWERS");
    long long answers = answersText ? std::atoll(answersText) : -1;  // -1: every question
    standin::markReady();
    const long long deadline = mode.kind == "exit" ? standin::nowMs() + mode.ms : -1;
    while (true) {
        int timeout = -1;
        if (deadline >= 0) {
            timeout = static_cast<int>(deadline - standin::nowMs());
            if (timeout <= 0) return 3;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout) > 0) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                if (standin::answerTunnelCheck(c, answers != 0) && answers > 0) --answers;
                close(c);
            }
        }
    }
}
