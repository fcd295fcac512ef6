// The headless host for tests: the same program as nuo-vpn-headless, except that the service's
// base addresses and the echo services come from NUO_TEST_BASE_URLS and NUO_TEST_ECHO_URLS
// (comma-separated) and the tunnel service's socket from NUO_TEST_TUNNEL_SOCKET. Built only
// into the test tree; the shipped host reads no such variable.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "app/app.h"
#include "app/headless.h"
#include "main/tool_stdout.h"

namespace {
std::vector<std::string> list(const char* name) {
    std::vector<std::string> out;
    const char* v = std::getenv(name);
    if (!v) return out;
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}
}  // namespace

int main() {
    nuo::tool::setBinaryStdout();  // one "\n" per answer line on every system
    nuo::app::NewAppOptions o;
    o.baseURLs = list("NUO_TEST_BASE_URLS");
    o.echoServices = list("NUO_TEST_ECHO_URLS");
    if (const char* socket = std::getenv("NUO_TEST_TUNNEL_SOCKET")) o.tunnelSocket = socket;
    auto app = nuo::app::NewApp(std::move(o));
    return nuo::app::runHeadless(*app, std::cin, stdout);
}
