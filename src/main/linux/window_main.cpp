// nuo-vpn: the NUO VPN window program for Linux. Takes no arguments; a second start shows the
// first instance's window and ends.
#include "shell/linux/linux_program.h"

int main() { return nuo::shell::runLinuxProgram(); }
