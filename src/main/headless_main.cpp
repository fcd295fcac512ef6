// nuo-vpn-headless: the application object driven by JSON lines on standard input, answers and
// events on standard output. Takes no arguments; the data directory comes from the environment.
#include <cstdio>
#include <iostream>

#include "app/app.h"
#include "app/headless.h"
#include "main/tool_stdout.h"

int main() {
    nuo::tool::setBinaryStdout();  // one "\n" per answer line on every system
    auto app = nuo::app::NewApp();
    return nuo::app::runHeadless(*app, std::cin, stdout);
}
